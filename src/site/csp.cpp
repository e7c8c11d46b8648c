/*
 * Turns policy header text into an ordered list of directives and back, and builds the starting
 * policy text for local pages. parse tokenizes each ";"-separated piece with words. find and
 * directive both match names case-insensitively and take the first match, so sources added through
 * directive land in the first of any duplicates. serialize writes the directives in their stored
 * order.
 */
#include "site/csp.hpp"

#include "common/ascii.hpp"
#include "site/origin.hpp"

#include <algorithm>

namespace tolvar::site {
namespace {

// Splits at runs of ASCII whitespace, so leading, trailing and repeated spaces yield no empty
// words: "  a  b " gives {"a", "b"}.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ascii::is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !ascii::is_space(text[i]))
            ++i;
        if (i > start)
            out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace

ContentSecurityPolicy ContentSecurityPolicy::parse(std::string_view text) {
    ContentSecurityPolicy policy;
    std::size_t start = 0;
    // The <= lets the piece after the last ";" be read: "a b;" gives the pieces "a b" and "", and
    // then start becomes size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = std::min(text.find(';', start), text.size());
        std::vector<std::string> parts = words(text.substr(start, end - start));
        if (!parts.empty()) {
            Directive d{std::move(parts.front()), {}};
            d.sources.assign(std::make_move_iterator(parts.begin() + 1),
                             std::make_move_iterator(parts.end()));
            policy.directives_.push_back(std::move(d));
        }
        start = end + 1;
    }
    return policy;
}

const Directive* ContentSecurityPolicy::find(std::string_view name) const noexcept {
    auto it = std::ranges::find_if(
        directives_, [&](const Directive& d) { return ascii::iequals(d.name, name); });
    return it == directives_.end() ? nullptr : &*it;
}

Directive& ContentSecurityPolicy::directive(std::string_view name) {
    auto it = std::ranges::find_if(
        directives_, [&](const Directive& d) { return ascii::iequals(d.name, name); });
    if (it != directives_.end())
        return *it;
    // A name not yet present is stored with the caller's spelling and case.
    return directives_.emplace_back(Directive{std::string(name), {}});
}

void ContentSecurityPolicy::add_source(std::string_view name, std::string source) {
    directive(name).sources.push_back(std::move(source));
}

void ContentSecurityPolicy::add_source_if_absent(std::string_view name, std::string_view source) {
    auto& sources = directive(name).sources;
    // The source comparison is exact and case-sensitive, so "'SELF'" does not count as "'self'".
    if (std::ranges::find(sources, source) == sources.end())
        sources.emplace_back(source);
}

std::string ContentSecurityPolicy::serialize() const {
    std::string out;
    for (const Directive& d : directives_) {
        if (!out.empty())
            out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string configured_policy_text(std::string_view service_origin) {
    const std::string origin(ascii::without_trailing_slash(service_origin));
    const std::string twin = socket_twin(origin);
    return "default-src 'self' " + origin + " " + twin +
           "; img-src 'self' https: data: blob:"
           "; style-src 'self' 'unsafe-inline'"
           "; script-src 'self' " +
           origin + "; connect-src 'self' " + origin + " " + twin + "; frame-ancestors 'none'";
}

} // namespace tolvar::site
