#pragma once

// Keys and signatures made by the minisign tool itself, so the client's verification is checked
// against an independent implementation.

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

inline std::string unbase64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string out(reinterpret_cast<char*>(bytes), length);
    g_free(bytes);
    return out;
}

inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A throwaway key pair in `dir`; `pubkey()` is the key file in Base64, as configured.
class MinisignKey {
  public:
    explicit MinisignKey(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        run("minisign -G -f -W -p '" + (dir_ / "key.pub").string() + "' -s '" +
            (dir_ / "key.sec").string() + "'");
    }
    std::string pubkey() const { return base64(read_text(dir_ / "key.pub")); }

    // The .minisig file of `file` in Base64, as a manifest carries it.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& comment = "release") const {
        const std::filesystem::path sig = file.string() + ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
            (dir_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" + sig.string() +
            "' -t '" + comment + "'");
        return base64(read_text(sig));
    }

  private:
    std::filesystem::path dir_;
};

inline std::filesystem::path temp_dir(const std::string& name) {
    char pattern[] = "/tmp/tolvar-updater-XXXXXX";
    const char* made = g_mkdtemp(pattern);
    if (!made)
        throw std::runtime_error("no temp dir");
    return std::filesystem::path(made) / name;
}

} // namespace tolvar::test
