#include "common/os_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace azd {
namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;  // owned; -1 when the open failed
};

bool IsSeparator(char c) { return c == kPathSeparator; }

}  // namespace

std::string SystemErrorText(std::string_view operation, std::string_view path, int errno_value) {
  std::string reason = std::strerror(errno_value);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string out(operation);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

PathQuery QueryPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {PathQuery::State::Exists, ""};
  const int err = errno;
  // ENOTDIR: a leading element is a file, so the path cannot exist either (the
  // "path not found" of other systems).
  const auto state = (err == ENOENT || err == ENOTDIR) ? PathQuery::State::Missing : PathQuery::State::Failed;
  return {state, SystemErrorText("stat", path, err)};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemErrorText("open", path, errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemErrorText("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Status WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error(SystemErrorText("open", path, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(SystemErrorText("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Status MakeDirectoryAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error(SystemErrorText("mkdir", path, ENOTDIR));
  }
  // Create the parent first; the trailing separators and the last element
  // are dropped to find it.
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end > 1) {
    if (Status parent = MakeDirectoryAll(path.substr(0, end - 1), mode)) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return Error(SystemErrorText("mkdir", path, err));
  }
  return std::nullopt;
}

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error(SystemErrorText("setenv", name, errno));
  return std::nullopt;
}

TrustedRootSources TrustedRootSourcesFromEnvironment() {
  TrustedRootSources sources;
  // curl's order: its own variable before OpenSSL's.
  for (const char* variable : {"CURL_CA_BUNDLE", X509_get_default_cert_file_env()}) {
    if (auto file = GetEnvironmentVariable(variable); file && !file->empty()) {
      sources.bundleFile = std::move(*file);
      sources.bundleVariable = variable;
      break;
    }
  }
  sources.directory = GetEnvironmentVariable(X509_get_default_cert_dir_env()).value_or("");
  return sources;
}

std::optional<std::string> SystemRootCertificatesPem() {
  // The bundle the environment names, then the one OpenSSL itself would use,
  // then the usual places of the Linux distributions.
  std::vector<std::string> candidates;
  if (TrustedRootSources sources = TrustedRootSourcesFromEnvironment(); !sources.bundleFile.empty()) {
    candidates.push_back(std::move(sources.bundleFile));
  }
  candidates.push_back(X509_get_default_cert_file());
  for (const char* known : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                            "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}) {
    candidates.push_back(known);
  }
  for (const std::string& file : candidates) {
    if (auto pem = ReadWholeFile(file)) return std::move(*pem);
  }
  return std::nullopt;
}

void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStandardError(std::string_view bytes) { WriteFully(STDERR_FILENO, bytes); }

void ExitProcess(int status) { std::_Exit(status); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[0:dotdot] may not be backtracked over
  if (rooted) {
    out += kPathSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kPathSeparator;
        out.append(2, '.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kPathSeparator;
      while (r < n && !IsSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += kPathSeparator;
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  return CleanPath(path.substr(0, end));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::string(1, kPathSeparator);
  const size_t slash = path.find_last_of(kPathSeparator);
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace azd
