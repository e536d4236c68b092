#include "tools/quorvan/capture/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define QUORVAN_GETPID _getpid
#else
#include <unistd.h>
#define QUORVAN_GETPID getpid
#endif

namespace fs = std::filesystem;

namespace quorvan {

namespace {

std::string SystemReason(int error)
{
    return std::generic_category().message(error);
}

// Files of a capture: pictures, samples and point clouds ([prefix_]k_0000.png,
// [prefix_]k_0000_raw16.png, [prefix_]k_0000.ply), the records, the summary,
// and the temporary names of any of them.
bool IsRunFile(const std::string &name)
{
    static const std::regex kRunFile(
        R"((([A-Za-z0-9][A-Za-z0-9._-]*_)?([hkn]_[0-9]{4,}(_raw16)?\.png|k_[0-9]{4,}\.ply)|frames\.csv|capture\.json))");
    const std::string part = ".part";
    if (name.size() > part.size() + 1 && name[0] == '.' &&
        name.compare(name.size() - part.size(), part.size(), part) == 0)
        return std::regex_match(name.substr(1, name.size() - part.size() - 1), kRunFile);
    return std::regex_match(name, kRunFile);
}

// The temporary file of `name` in `dir`, opened for writing: never through
// a link, never a folder's name.
std::FILE *OpenTemporary(const fs::path &dir, const std::string &name, fs::path &file, fs::path &temporary)
{
    if (!IsPlainFileName(name)) throw std::logic_error("not a plain file name: " + name);
    file = dir / name;
    temporary = dir / TemporaryName(name);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_symlink(st))
        throw std::runtime_error(file.string() + " exists and is not a file");
    // A link (or a leftover of a killed run) in the temporary's place is
    // removed, never written through.
    fs::remove(temporary, ec);

    std::FILE *f = std::fopen(temporary.string().c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + file.string() + ": " + SystemReason(errno));
    return f;
}

// Renaming over a link replaces the link itself.
void RenameWhole(const fs::path &temporary, const fs::path &file)
{
    std::error_code ec;
    fs::rename(temporary, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
    }
}

void WriteWhole(const fs::path &dir, const std::string &name, const void *data, size_t size)
{
    fs::path file, temporary;
    std::FILE *f = OpenTemporary(dir, name, file, temporary);
    std::error_code ec;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    int error = ok ? 0 : errno;
    if (std::fclose(f) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (!ok && error == 0) error = EIO;
    if (error != 0) {
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot write " + file.string() + ": " + SystemReason(error));
    }
    RenameWhole(temporary, file);
}

} // namespace

bool IsPlainFileName(const std::string &name)
{
    // With no separator and no leading dot, a name cannot lead to another folder or equal a
    // temporary name.
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// IsRunFile takes this form apart again, so the two have to change together.
std::string TemporaryName(const std::string &name)
{
    return "." + name + ".part";
}

std::string RunFolderName(long long wallUs)
{
    // Whole seconds only: 1999999 gives 1, and two runs started within one second get the same
    // name.
    const std::time_t seconds = std::time_t(wallUs / 1000000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char name[32];
    std::strftime(name, sizeof name, "run-%Y%m%d-%H%M%S", &local);
    return name;
}

OutputFolder::OutputFolder(const fs::path &path)
{
    if (path.empty()) throw std::runtime_error("no output folder was given");
    // Level by level, so that the folders this run made are known: only
    // those may be removed again (removeIfNothingWritten).
    std::error_code made;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (fs::exists(fs::symlink_status(p, ec))) {
            // A file where a parent folder should be: the system's own words
            // for it, which Windows would not give (it says "not found").
            if (!missing.empty() && !fs::is_directory(fs::status(p, ec)))
                made = std::make_error_code(std::errc::not_a_directory);
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend() && !made; ++it)
        if (fs::create_directory(*it, made)) created_.push_back(fs::absolute(*it, ec));
    const fs::file_status st = fs::status(path, ec);
    if (!fs::is_directory(st)) {
        // The reason is the creation's own: a later query would only say
        // that the folder is not there.
        std::string why;
        if (fs::exists(st)) why = "it is not a folder";
        else if (made) why = made.message();
        else why = ec ? ec.message() : "it could not be created";
        removeIfNothingWritten(); // the parents made before the failure
        throw std::runtime_error("the output folder " + path.string() + " cannot be used: " + why);
    }
    path_ = fs::absolute(path, ec);
    if (ec) path_ = path;
}

bool OutputFolder::removeIfNothingWritten() const
{
    // fs::remove takes only an empty folder; one that holds anything stays,
    // and so do the folders around it.
    bool gone = false;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(*it, ec)) || !fs::is_empty(*it, ec) || ec) break;
        if (!fs::remove(*it, ec) || ec) break;
        gone = gone || it == created_.rbegin();
    }
    return gone;
}

StreamedFile::StreamedFile(const OutputFolder &folder, const std::string &name)
    : f_(OpenTemporary(folder.path(), name, file_, temporary_))
{
}

StreamedFile::~StreamedFile()
{
    if (f_ == nullptr) return;
    std::fclose(f_);
    std::error_code ec;
    fs::remove(temporary_, ec);
}

void StreamedFile::giveUp(int error)
{
    std::fclose(f_);
    f_ = nullptr;
    std::error_code ec;
    fs::remove(temporary_, ec);
    throw std::runtime_error("cannot write " + file_.string() + ": " + SystemReason(error != 0 ? error : EIO));
}

void StreamedFile::append(const std::string &text)
{
    if (f_ == nullptr) throw std::logic_error("cannot write " + file_.string() + ": it was given up");
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) giveUp(errno);
}

void StreamedFile::commit()
{
    if (f_ == nullptr) throw std::logic_error("cannot write " + file_.string() + ": it was given up");
    errno = 0;
    if (std::fflush(f_) != 0) giveUp(errno);
    std::FILE *f = f_;
    f_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::error_code ec;
        fs::remove(temporary_, ec);
        throw std::runtime_error("cannot write " + file_.string() + ": " + SystemReason(error));
    }
    RenameWhole(temporary_, file_);
}

void OutputFolder::probe() const
{
    const std::string name = "quorvan-write-test-" + std::to_string(QUORVAN_GETPID());
    const char probe[] = "quorvan checks that it can write here\n";
    try {
        WriteWhole(path_, name, probe, sizeof probe - 1);
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        // The reason follows the last colon: "cannot write /a/b: No space left on device" gives ":
        // No space left on device".
        const size_t colon = what.rfind(": ");
        throw std::runtime_error("the output folder " + path_.string() + " cannot be written" +
                                 (colon == std::string::npos ? std::string() : what.substr(colon)));
    }
    std::error_code ec;
    fs::remove(path_ / name, ec);
}

void OutputFolder::write(const std::string &name, const Bytes &bytes) const
{
    WriteWhole(path_, name, bytes.data(), bytes.size());
}

void OutputFolder::write(const std::string &name, const std::string &text) const
{
    WriteWhole(path_, name, text.data(), text.size());
}

std::vector<std::string> OutputFolder::earlierRun() const
{
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the listing without a throw, and the names found so far are returned.
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsRunFile(name)) names.push_back(name);
    }
    // The summary and the records first: they say most of the run.
    auto rank = [](const std::string &n) { return n == "capture.json" ? 0 : n == "frames.csv" ? 1 : 2; };
    std::sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return names;
}

void OutputFolder::removeEarlierRun() const
{
    // capture.json goes first, so a removal that fails midway leaves pictures without a summary,
    // not a summary without its pictures.
    for (const std::string &name : earlierRun()) {
        std::error_code ec;
        fs::remove(path_ / name, ec);
        if (ec) throw std::runtime_error("cannot remove " + (path_ / name).string() + ": " + ec.message());
    }
}

} // namespace quorvan
