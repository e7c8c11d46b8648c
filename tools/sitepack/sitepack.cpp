#include "sitepack.hpp"

#include "common/ascii.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gumbo.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "site/origin.hpp"
#include "site/table.hpp"

namespace tolvar::sitepack {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenOpen = "{{dize:";
constexpr std::string_view kTokenClose = "}}";

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw PackError(file.string() + ": cannot read");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

bool is_text(std::string_view bytes) {
    return bytes.find('\0') == std::string_view::npos &&
           g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

// A C++ string literal body: printable ASCII as is, everything else as three-digit octal escapes,
// which cannot run into the following character.
void append_literal(std::string& out, std::string_view bytes) {
    static constexpr char kOctal[] = "01234567";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += '\\';
            out += kOctal[c >> 6];
            out += kOctal[(c >> 3) & 7];
            out += kOctal[c & 7];
        }
    }
}

std::string literal(std::string_view bytes) {
    std::string out = "\"";
    append_literal(out, bytes);
    return out + "\"";
}

std::string compress(std::string_view bytes, int quality) {
    std::string out(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw PackError("brotli compression failed");
    out.resize(size);
    return out;
}

void collect_text(const GumboNode* node, std::string& out) {
    for (unsigned i = 0; i < node->v.element.children.length; ++i) {
        auto* child = static_cast<const GumboNode*>(node->v.element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA)
            out += child->v.text.text;
    }
}

// Loopback hosts, where plain http stays on the machine (and is a secure context for pages).
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host.ends_with(".localhost"))
        return true;
    if (!host.starts_with("127."))
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// A release must not ship an http/ws policy: plain http is for loopback development only.
void refuse_plain_http(const fs::path& file, const Settings& settings, const char* key) {
    const auto value = settings.find(key);
    if (value == settings.end() || value->second.size() < 7 ||
        !ascii::iequals(std::string_view(value->second).substr(0, 7), "http://"))
        return;
    if (!is_loopback_host(ascii::lower(site::origin_host(value->second))))
        throw PackError(file.string() + ": " + key + " \"" + value->second +
                        "\" is plain http for a host other than loopback; use https");
}

} // namespace

Settings load_settings(const fs::path& file) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(read_file(file));
    } catch (const nlohmann::json::exception& e) {
        throw PackError(file.string() + ": " + e.what());
    }
    if (!json.is_object())
        throw PackError(file.string() + ": settings must be a JSON object");
    Settings settings;
    for (const auto& [key, value] : json.items()) {
        if (value.is_string())
            settings.emplace(key, value.get<std::string>());
    }
    refuse_plain_http(file, settings, "serviceOrigin");
    refuse_plain_http(file, settings, "publicBaseUrl");
    if (auto origin = settings.find("serviceOrigin"); origin != settings.end()) {
        try {
            settings.emplace("serviceSocketOrigin", site::socket_twin(origin->second));
        } catch (const std::invalid_argument& e) {
            throw PackError(file.string() + ": " + e.what());
        }
        settings.emplace("serviceHost", site::origin_host(origin->second));
    }
    return settings;
}

std::string fill_settings(std::string_view text, const Settings& settings, std::string_view file) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t open; (open = text.find(kTokenOpen, at)) != std::string_view::npos;) {
        std::size_t key_start = open + kTokenOpen.size();
        std::size_t close = text.find(kTokenClose, key_start);
        if (close == std::string_view::npos)
            throw PackError(std::string(file) + ": unterminated settings token \"" +
                            std::string(text.substr(open, 40)) + "\"");
        std::string_view key = text.substr(key_start, close - key_start);
        auto value = settings.find(key);
        if (value == settings.end())
            throw PackError(std::string(file) + ": unknown settings key \"" + std::string(key) +
                            "\"");
        out.append(text.substr(at, open - at));
        out += value->second;
        at = close + kTokenClose.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string script_hash(std::string_view text) {
    guint8 digest[32];
    gsize length = sizeof digest;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string hash = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return hash;
}

ScannedPage scan_page(std::string_view html) {
    ScannedPage page;
    std::vector<std::size_t> style_tag_ends; // offsets just past "<style" in the source
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::vector<const GumboNode*> stack{output->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT &&
            node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                        : node->v.element.children;
        // Children pushed in reverse so the walk follows document order.
        for (unsigned i = children.length; i-- > 0;)
            stack.push_back(static_cast<const GumboNode*>(children.data[i]));
        if (node->type == GUMBO_NODE_DOCUMENT)
            continue;

        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_SCRIPT) {
            std::string text;
            collect_text(node, text);
            if (!text.empty()) {
                std::string hash = script_hash(text);
                if (std::ranges::find(page.script_hashes, hash) == page.script_hashes.end())
                    page.script_hashes.push_back(std::move(hash));
            }
        } else if (element.tag == GUMBO_TAG_STYLE && element.original_tag.length > 0) {
            // Only parser-implied elements lack a start tag in the source; style is never implied.
            std::size_t start = static_cast<std::size_t>(element.original_tag.data - html.data());
            std::size_t end = start + 1;
            while (end < html.size() && g_ascii_isalnum(html[end]))
                ++end;
            style_tag_ends.push_back(end);
        }
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);

    std::ranges::sort(style_tag_ends);
    const std::string attribute = " nonce=\"" + std::string(site::kStyleNoncePlaceholder) + "\"";
    page.html.reserve(html.size() + style_tag_ends.size() * attribute.size());
    std::size_t at = 0;
    for (std::size_t end : style_tag_ends) {
        page.html.append(html.substr(at, end - at));
        page.html += attribute;
        at = end;
    }
    page.html.append(html.substr(at));
    return page;
}

Site read_site(const fs::path& dir, const Settings& settings) {
    if (!fs::is_directory(dir))
        throw PackError(dir.string() + ": not a directory");
    Site site;
    for (auto it =
             fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // Editor and VCS droppings (.gitkeep, .DS_Store, swap files) are not part of the site.
        if (it->path().filename().string().starts_with('.')) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        // The path as found under the folder: a symlinked file keeps its own name, wherever
        // its target lives.
        const std::string relative = it->path().lexically_relative(dir).generic_string();
        File file{"/" + relative, read_file(it->path())};
        if (!relative.starts_with("js/lib/") && is_text(file.bytes))
            file.bytes = fill_settings(file.bytes, settings, it->path().string());
        if (relative.ends_with(".html")) {
            ScannedPage scanned = scan_page(file.bytes);
            file.bytes = std::move(scanned.html);
            site.pages.push_back(Page{file.key, std::move(scanned.script_hashes)});
        }
        site.files.push_back(std::move(file));
    }
    std::ranges::sort(site.files, {}, &File::key);
    std::ranges::sort(site.pages, {}, &Page::key);
    return site;
}

std::string generate_header(std::string_view ns) {
    std::string out = "// Generated by sitepack; do not edit.\n#pragma once\n\n#include "
                      "\"site/table.hpp\"\n\n";
    out +=
        "namespace " + std::string(ns) + " {\nconst ::tolvar::site::Table& table() noexcept;\n}\n";
    return out;
}

std::string generate_source(const Site& site, std::string_view ns, std::string_view header_name,
                            int quality) {
    std::string out =
        "// Generated by sitepack; do not edit.\n#include \"" + std::string(header_name) + "\"\n\n";
    out += "namespace {\n\n";

    // Identical bytes share one stream.
    std::unordered_map<std::string_view, std::size_t> stream_of;
    std::vector<std::size_t> file_stream;
    std::vector<std::size_t> stream_size;
    for (const File& file : site.files) {
        auto [it, fresh] = stream_of.emplace(file.bytes, stream_size.size());
        file_stream.push_back(it->second);
        if (!fresh)
            continue;
        std::string packed = compress(file.bytes, quality);
        out += "// " + file.key + "\nconst unsigned char stream" + std::to_string(it->second) +
               "[] =\n";
        for (std::size_t i = 0; i < packed.size(); i += 96) {
            out += "    \"";
            append_literal(out, std::string_view(packed).substr(i, 96));
            out += "\"\n";
        }
        if (packed.empty())
            out += "    \"\"\n";
        out += ";\n\n";
        stream_size.push_back(packed.size());
    }

    std::string assets = "constexpr ::tolvar::site::Asset assets[] = {\n";
    for (std::size_t i = 0; i < site.files.size(); ++i) {
        const std::size_t s = file_stream[i];
        assets += "    {" + literal(site.files[i].key) + ", stream" + std::to_string(s) + ", " +
                  std::to_string(stream_size[s]) + ", " +
                  std::to_string(site.files[i].bytes.size()) + "},\n";
    }
    assets += "};\n\n";
    if (!site.files.empty())
        out += assets;

    std::string pages = "constexpr ::tolvar::site::PageHashes pages[] = {\n";
    for (std::size_t i = 0; i < site.pages.size(); ++i) {
        const Page& page = site.pages[i];
        if (page.script_hashes.empty()) {
            pages += "    {" + literal(page.key) + ", {}},\n";
            continue;
        }
        out += "constexpr std::string_view hashes" + std::to_string(i) + "[] = {";
        for (const std::string& hash : page.script_hashes)
            out += literal(hash) + ", ";
        out += "};\n";
        pages += "    {" + literal(page.key) + ", hashes" + std::to_string(i) + "},\n";
    }
    pages += "};\n\n";
    out += "\n";
    if (!site.pages.empty())
        out += pages;

    out += "constexpr ::tolvar::site::Table site_table{\n";
    out += site.files.empty() ? "    {},\n" : "    assets,\n";
    out += site.pages.empty() ? "    {},\n" : "    pages,\n";
    out += "};\n\n}  // namespace\n\n";
    out += "namespace " + std::string(ns) +
           " {\nconst ::tolvar::site::Table& table() noexcept { return site_table; }\n}\n";
    return out;
}

} // namespace tolvar::sitepack
