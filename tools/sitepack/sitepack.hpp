// Build-time packer: a site folder becomes a compressed, read-only table compiled into the program.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::sitepack {

struct PackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Settings = std::map<std::string, std::string, std::less<>>;

// String members of the settings file plus the derived `serviceHost` and `serviceSocketOrigin`.
Settings load_settings(const std::filesystem::path& file);

// Replaces every {{dize:KEY}} token; an unknown KEY is an error naming `file` and the key.
std::string fill_settings(std::string_view text, const Settings& settings, std::string_view file);

// "'sha256-<base64>'" of `text`.
std::string script_hash(std::string_view text);

struct ScannedPage {
    std::vector<std::string>
        script_hashes; // one per script element with non-empty text, duplicates once
    std::string html;  // the page with the style nonce placeholder planted
};

// Parses the page as HTML: hashes the text of each script element and adds a nonce attribute
// carrying the placeholder to each style start tag, leaving every other byte as it was.
ScannedPage scan_page(std::string_view html);

struct File {
    std::string key;   // "/path/under/site"
    std::string bytes; // as embedded: settings filled, placeholders planted
};

struct Page {
    std::string key;
    std::vector<std::string> script_hashes;
};

struct Site {
    std::vector<File> files; // sorted by key
    std::vector<Page> pages; // sorted by key, one per ".html" file
};

// Reads every file under `dir` (dot files excepted). Text files outside js/lib/ get the settings
// filled in before pages are scanned, so hashes match what is served.
Site read_site(const std::filesystem::path& dir, const Settings& settings);

// C++ source defining `ns::table()`; identical bytes are compressed and stored once.
std::string generate_source(const Site& site, std::string_view ns, std::string_view header_name,
                            int quality);
std::string generate_header(std::string_view ns);

} // namespace tolvar::sitepack
