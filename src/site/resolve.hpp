// Maps a request URI of the local scheme to a key of the embedded site.
#pragma once

#include <string>
#include <string_view>

#include "site/table.hpp"

namespace tolvar::site {

struct ResolvedPath {
    std::string requested; // the decoded path without its leading "/" ("index.html" for "/")
    std::string key;       // the table key that answers it ("/index.html")
};

// Percent-decodes `text`; bytes that do not form valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Steps up to the candidate: cut query/fragment, strip the local origin and one trailing "/",
// decode.
std::string requested_path(std::string_view uri);

// Never fails: unknown paths fall back to "/index.html".
ResolvedPath resolve_asset_path(std::string_view uri, const Table& table);

} // namespace tolvar::site
