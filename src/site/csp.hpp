// A content security policy as a list of directives, parsed from and serialized to header text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::site {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

class ContentSecurityPolicy {
  public:
    // Splits at ";", trims each part, first word is the name, the rest its sources. Empty parts are
    // skipped.
    static ContentSecurityPolicy parse(std::string_view text);

    const std::vector<Directive>& directives() const noexcept { return directives_; }
    // Directive names compare case-insensitively; the first of duplicates wins, as in browsers.
    const Directive* find(std::string_view name) const noexcept;

    // Appends to the named directive, creating it at the end when the policy lacks it.
    void add_source(std::string_view name, std::string source);
    void add_source_if_absent(std::string_view name, std::string_view source);

    // "name src src; name src": single spaces, directives joined by "; ".
    std::string serialize() const;

  private:
    Directive& directive(std::string_view name);
    std::vector<Directive> directives_;
};

// The policy every local page starts from, before its hashes and nonces are added: the service
// origin (written without a trailing "/") and its socket twin in the directives that reach it.
// Throws std::invalid_argument when `service_origin` is not an http(s) origin.
std::string configured_policy_text(std::string_view service_origin);

} // namespace tolvar::site
