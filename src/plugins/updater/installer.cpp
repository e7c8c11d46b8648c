/*
 * Installs a downloaded update in the way that matches the running copy's package kind. install
 * first checks the bytes with sniff_package against the target kind. An AppImage is then staged in
 * a folder on the image's own file system and renamed over the running file. A deb or rpm is
 * written into a private temporary folder and handed to dpkg or rpm through run_elevated, which
 * tries pkexec and then sudo fed a password from zenity or kdialog. Every tool is looked up in the
 * target's search path, which each child process also gets as its PATH.
 */
#include "plugins/updater/installer.hpp"

#include "shell/gobject_ptr.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace tolvar::updater {
namespace {

namespace fs = std::filesystem;
using shell::GObjectPtr;

// Both password dialogs share these texts. auth_failed is the single error returned on every
// authentication path: a missing tool, a cancelled dialog or a refused password.
constexpr const char* auth_failed = "Authentication failed or was cancelled";
constexpr const char* dialog_title = "Authentication Required";
constexpr const char* dialog_text = "Enter your password to install the update:";

// A program looked up in `search_path`; empty when absent.
std::string find_program(std::string_view name, std::string_view search_path) {
    // Walks the colon-separated list one folder at a time. The loop runs while start is at most
    // the size, so an entry after the last colon is still visited. Empty entries, as in
    // "/usr/bin::/bin" or a trailing colon, are skipped rather than treated as the current folder.
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos)
            end = search_path.size();
        const std::string_view dir = search_path.substr(start, end - start);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            // A match must be executable and not a directory, so a folder named like the tool does
            // not end the search; the first match in list order wins.
            if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_EXECUTABLE) &&
                !g_file_test(candidate.c_str(), G_FILE_TEST_IS_DIR))
                return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// started is false only when the spawn itself failed. exit_status stays -1 in that case, when the
// child did not exit normally, or when communication failed, so callers comparing it with 0 treat
// all three as failure.
struct Outcome {
    bool started = false;
    int exit_status = -1;
    std::string out;
};

// Runs argv with `input` on its standard input and waits; the standard output is kept.
Outcome run(const std::vector<std::string>& argv, const std::string& search_path,
            const std::string* input = nullptr) {
    // spawnv needs a null-terminated array of C strings; these point into argv, which outlives the
    // call.
    std::vector<const char*> args;
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    // A standard input pipe is opened only when input is given; otherwise the child shares this
    // process's standard input.
    auto launcher = GObjectPtr<GSubprocessLauncher>::adopt(
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
            G_SUBPROCESS_FLAGS_STDOUT_PIPE | (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : 0))));
    // The child's PATH is overwritten with the same search path used to find the programs, so
    // tools it starts itself resolve the same way.
    g_subprocess_launcher_setenv(launcher.get(), "PATH", search_path.c_str(), TRUE);
    GError* error = nullptr;
    auto process = GObjectPtr<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error));
    Outcome outcome;
    if (!process) {
        g_error_free(error);
        return outcome;
    }
    outcome.started = true;
    GBytes* stdin_bytes = input ? g_bytes_new(input->data(), input->size()) : nullptr;
    GBytes* stdout_bytes = nullptr;
    // communicate writes all of stdin_bytes, closes the pipe and collects standard output until
    // the child exits.
    if (g_subprocess_communicate(process.get(), stdin_bytes, nullptr, &stdout_bytes, nullptr,
                                 &error)) {
        outcome.exit_status = g_subprocess_get_if_exited(process.get())
                                  ? g_subprocess_get_exit_status(process.get())
                                  : -1;
    } else {
        g_error_free(error);
        // After a failed exchange the child is still waited for, so it does not linger unreaped.
        g_subprocess_wait(process.get(), nullptr, nullptr);
    }
    if (stdin_bytes)
        g_bytes_unref(stdin_bytes);
    if (stdout_bytes) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(stdout_bytes, &size));
        outcome.out.assign(data, size);
        g_bytes_unref(stdout_bytes);
    }
    return outcome;
}

// A password wiped from memory when it goes.
struct Password {
    std::string text;
    // Zeroes the characters in place before the string frees its buffer; an empty text has nothing
    // to wipe.
    ~Password() {
        if (!text.empty())
            sodium_memzero(text.data(), text.size());
    }
};

// Asks the desktop's password dialog; nullopt when there is none or the user cancelled.
std::optional<Password> ask_password(const std::string& search_path) {
    Outcome outcome;
    // zenity's password dialog takes no text of its own; a hidden entry carries both.
    if (std::string zenity = find_program("zenity", search_path); !zenity.empty()) {
        outcome =
            run({zenity, "--entry", "--hide-text", "--title", dialog_title, "--text", dialog_text},
                search_path);
    } else if (std::string kdialog = find_program("kdialog", search_path); !kdialog.empty()) {
        outcome = run({kdialog, "--title", dialog_title, "--password", dialog_text}, search_path);
    } else {
        return std::nullopt;
    }
    // The output is wrapped before the exit status is checked, so the output of a cancelled dialog
    // is also wiped when this object goes out of scope.
    Password password{std::move(outcome.out)};
    if (outcome.exit_status != 0)
        return std::nullopt;
    // Dialogs print the entry followed by a line end. Only trailing "\n" and "\r" are stripped, so
    // spaces that belong to the password are kept.
    while (!password.text.empty() && (password.text.back() == '\n' || password.text.back() == '\r'))
        password.text.pop_back();
    return password;
}

// Runs the package tool with administrator rights: the desktop's privilege tool first, then sudo
// with a password from the desktop's dialog.
std::optional<Error> run_elevated(std::vector<std::string> command, const std::string& search_path,
                                  const char* failure) {
    // command is taken by value so the elevation tool can be put in front of it. With pkexec, for
    // example, {"/usr/bin/dpkg", "-i", file} becomes {pkexec, "/usr/bin/dpkg", "-i", file}.
    if (std::string pkexec = find_program("pkexec", search_path); !pkexec.empty()) {
        command.insert(command.begin(), pkexec);
        const Outcome outcome = run(command, search_path);
        // 126: the user dismissed the dialog; 127: not authorised.
        if (!outcome.started || outcome.exit_status == 126 || outcome.exit_status == 127)
            return Error{auth_failed};
        return outcome.exit_status == 0 ? std::nullopt : std::optional<Error>(Error{failure});
    }
    const std::string sudo = find_program("sudo", search_path);
    if (sudo.empty())
        return Error{auth_failed};
    auto password = ask_password(search_path);
    if (!password)
        return Error{auth_failed};
    // sudo -S reads the password as one line from standard input, hence the added newline. The
    // combined copy is also a Password, so it is wiped when it goes.
    Password input{password->text + "\n"};
    // The password is checked alone first, so that a wrong one is told apart from a failed install.
    const Outcome check = run({sudo, "-S", "-k", "-p", "", "-v"}, search_path, &input.text);
    if (!check.started || check.exit_status != 0)
        return Error{auth_failed};
    // The same flags run the package tool, and "--" ends sudo's options so the tool's own
    // arguments are not read as sudo's. A run that did not start keeps exit status -1 and so
    // reports the failure text.
    command.insert(command.begin(), {sudo, "-S", "-k", "-p", "", "--"});
    const Outcome outcome = run(command, search_path, &input.text);
    return outcome.exit_status == 0 ? std::nullopt : std::optional<Error>(Error{failure});
}

bool write_file(const fs::path& path, std::span<const std::uint8_t> bytes, fs::perms perms) {
    {
        // The stream lives in its own block so it is closed before the permissions are set. A
        // failed write leaves the stream in a failed state, which the flush check catches.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    // Permissions are set explicitly rather than left to the process umask; an error here makes
    // the whole write fail.
    fs::permissions(path, perms, ec);
    return !ec;
}

// A private temporary folder, removed with everything in it when it goes.
class TempDir {
  public:
    // g_mkdtemp replaces the XXXXXX in place and creates the folder readable by its owner only. On
    // failure path_ stays empty and the object tests false.
    explicit TempDir(const fs::path& parent) {
        std::string pattern = (parent / ".tolvar-update-XXXXXX").string();
        if (g_mkdtemp(pattern.data()))
            path_ = pattern;
    }
    // Removes the folder and anything still in it. Errors are ignored because a destructor has no
    // way to report them.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    explicit operator bool() const { return !path_.empty(); }

  private:
    fs::path path_;
};

// Stages the package as "update.<extension>" in a fresh temporary folder and runs the tool with
// its mode arguments under run_elevated, for example dpkg -i .../update.deb. A tool missing from
// the search path is reported with the caller's failure text.
std::optional<Error> install_package(std::span<const std::uint8_t> bytes,
                                     const InstallTarget& target, const char* tool,
                                     std::vector<std::string> mode, const char* extension,
                                     const char* failure) {
    const std::string program = find_program(tool, target.search_path);
    if (program.empty())
        return Error{failure};
    TempDir dir(target.temp_dir);
    if (!dir)
        return Error{"failed to create temporary directory"};
    // Readable by the package tool running as another user.
    std::error_code ec;
    // Others get only execute permission on the folder. That lets a package tool running as
    // another user reach the file by its name without being able to list the folder.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    const fs::path file = dir.path() / (std::string("update.") + extension);
    if (!write_file(file, bytes,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read))
        return Error{failure};
    std::vector<std::string> command{program};
    command.insert(command.end(), mode.begin(), mode.end());
    command.push_back(file.string());
    return run_elevated(std::move(command), target.search_path, failure);
}

std::optional<Error> install_appimage(std::span<const std::uint8_t> bytes,
                                      const InstallTarget& target) {
    const fs::path image(target.appimage_path);
    struct stat image_stat {};
    // The running image must be named and must exist. Its stat supplies both the device to compare
    // against and the mode bits the replacement keeps.
    if (target.appimage_path.empty() || ::stat(image.c_str(), &image_stat) != 0)
        return Error{"invalid updater binary format"};
    // The new image is written next to the running one and renamed over it, which works only
    // within one file system.
    TempDir dir(target.temp_dir.empty() ? image.parent_path() : fs::path(target.temp_dir));
    if (!dir)
        return Error{"failed to create temporary directory"};
    struct stat dir_stat {};
    // Comparing the device numbers of the folder and the image confirms the rename below stays
    // within one file system, where it replaces the file in a single step.
    if (::stat(dir.path().c_str(), &dir_stat) != 0 || dir_stat.st_dev != image_stat.st_dev)
        return Error{"temp directory is not on the same mount point as the AppImage"};
    const fs::path staged = dir.path() / image.filename();
    // The low twelve mode bits of the old image are copied, so the new one keeps the same
    // permissions, including execute.
    if (!write_file(staged, bytes, static_cast<fs::perms>(image_stat.st_mode & 07777)))
        return Error{"failed to write the new AppImage"};
    // After a successful rename the staged file has left the folder, so the TempDir destructor
    // removes only the empty folder. On failure it removes the staged copy too.
    if (g_rename(staged.c_str(), image.c_str()) != 0)
        return Error{"failed to replace the AppImage: " + std::string(g_strerror(errno))};
    return std::nullopt;
}

} // namespace

BundleKind sniff_package(std::span<const std::uint8_t> bytes) {
    // Each check first makes sure the buffer is long enough, so short or empty input falls through
    // to unknown instead of reading past the end.
    const auto starts_with = [&](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() &&
               std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts_with("!<arch>\ndebian-binary"))
        return BundleKind::deb;
    if (starts_with("\xED\xAB\xEE\xDB"))
        return BundleKind::rpm;
    // An ELF file whose padding carries the AppImage mark "AI" and a type byte.
    if (starts_with("\x7F"
                    "ELF") &&
        starts_with("AI", 8))
        return BundleKind::appimage;
    return BundleKind::unknown;
}

std::optional<Error> install(std::span<const std::uint8_t> bytes, const InstallTarget& target) {
    // Both conditions must hold. A deb file offered to an AppImage target, for example, is refused
    // before anything is written.
    if (target.kind == BundleKind::unknown || sniff_package(bytes) != target.kind)
        return Error{"invalid updater binary format"};
    switch (target.kind) {
    case BundleKind::appimage:
        return install_appimage(bytes, target);
    case BundleKind::deb:
        return install_package(bytes, target, "dpkg", {"-i"}, "deb",
                               "Failed to install .deb package");
    case BundleKind::rpm:
        return install_package(bytes, target, "rpm", {"-U"}, "rpm", "Failed to install package");
    case BundleKind::unknown:
        break;
    }
    return Error{"invalid updater binary format"};
}

InstallTarget running_target(BundleKind kind) {
    const char* appimage = g_getenv("APPIMAGE");
    const char* path = g_getenv("PATH");
    // When PATH is unset, a fixed list of the usual system folders is searched instead.
    InstallTarget target{kind, appimage ? appimage : "",
                         path ? path
                              : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         g_get_tmp_dir()};
    // Clearing temp_dir makes install_appimage stage beside the image, which keeps the rename on
    // one file system.
    if (kind == BundleKind::appimage)
        target.temp_dir.clear(); // next to the image
    return target;
}

} // namespace tolvar::updater
