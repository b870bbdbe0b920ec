// An Env that passes every call on to another (the platform's by default), for
// tests that change a few calls to show faults a real file system does not
// produce on demand: derive, override what should fail, call the base for the
// rest.
#pragma once

#include "os/env.h"

namespace azd::testing {

// Each call goes to the target with its arguments unchanged. An override is seen by code that
// calls through this object; calls the target makes on itself stay within the target and do not
// come back here. A test that wants a fault in such an inner step has to override the outer call.
class EnvWrapper : public Env {
 public:
  // The target must not be null and must outlive the wrapper, since the calls go through the
  // pointer without a check. Wrappers can be stacked by passing one as the target of another.
  explicit EnvWrapper(Env* target = Env::Default()) : target_(target) {}
  // Gives derived classes a way to the target, as the member itself is private.
  Env* target() const { return target_; }

  SystemResult<FileKind> PathKind(const std::string& path, bool followLinks) const override {
    return target_->PathKind(path, followLinks);
  }
  // The file comes straight from the target. A test that wants a read to fail after a successful
  // open must override this and return a file of its own.
  SystemResult<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path,
                                                             bool nonBlocking) const override {
    return target_->OpenForReading(path, nonBlocking);
  }
  std::error_code MakeDirectory(const std::string& path, FileMode mode) const override {
    return target_->MakeDirectory(path, mode);
  }
  // The handle is the target's own, so work done through it bypasses this wrapper. To make such a
  // step fail, override this call and return a class derived from DirectoryHandleWrapper around
  // the target's handle.
  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(const std::string& path) const override {
    return target_->OpenDirectory(path);
  }
  SystemResult<std::vector<std::string>> ListDirectory(const std::string& path) const override {
    return target_->ListDirectory(path);
  }
  // The caller gets a bare descriptor number. An override that makes up a number must also handle
  // it in the other calls that take one, because those pass it on to the target.
  SystemResult<int> OpenForAppending(const std::string& path, FileMode mode) const override {
    return target_->OpenForAppending(path, mode);
  }
  void CloseDescriptor(int fd) const override { target_->CloseDescriptor(fd); }
  void WriteFully(int fd, std::string_view bytes) const override { target_->WriteFully(fd, bytes); }
  bool SameFile(int a, int b) const override { return target_->SameFile(a, b); }
  bool IsTerminal(int fd) const override { return target_->IsTerminal(fd); }
  std::optional<size_t> TerminalWidth(int fd) const override { return target_->TerminalWidth(fd); }
  bool EnableTerminalSequences(int fd) const override { return target_->EnableTerminalSequences(fd); }
  std::vector<std::string> ProgramArguments(int argc, char** argv) const override {
    return target_->ProgramArguments(argc, argv);
  }
  void PrepareConsole() const override { target_->PrepareConsole(); }
  std::string ExecutablePath() const override { return target_->ExecutablePath(); }
  uint64_t ProcessId() const override { return target_->ProcessId(); }
  std::optional<std::string> EnvironmentValue(const std::string& name) const override {
    return target_->EnvironmentValue(name);
  }
  std::error_code SetEnvironmentValue(const std::string& name, const std::string& value) const override {
    return target_->SetEnvironmentValue(name, value);
  }
  std::error_code UnsetEnvironmentValue(const std::string& name) const override {
    return target_->UnsetEnvironmentValue(name);
  }
  // An override must not return either: returning from a [[noreturn]] function is undefined
  // behaviour.
  [[noreturn]] void ExitProcess(int status) const override { target_->ExitProcess(status); }
  std::string DescribeCallStack() const override { return target_->DescribeCallStack(); }
  void LimitMemoryArenas(int count) const override { target_->LimitMemoryArenas(count); }
  LocalTime LocalTimeAt(std::time_t when) const override { return target_->LocalTimeAt(when); }
  bool RandomBytes(std::span<std::byte> bytes) const override { return target_->RandomBytes(bytes); }
  std::vector<std::string> SystemRootBundleFiles() const override { return target_->SystemRootBundleFiles(); }
  std::vector<std::string> SystemRootCertificates() const override { return target_->SystemRootCertificates(); }

 private:
  Env* target_;  // not owned
};

// A DirectoryHandle that passes every call on to another, which it owns.
class DirectoryHandleWrapper : public DirectoryHandle {
 public:
  // Takes over the handle, which must not be null; the caller's pointer is empty afterwards.
  explicit DirectoryHandleWrapper(std::unique_ptr<DirectoryHandle> target) : target_(std::move(target)) {}

  SystemResult<FileKind> EntryKind(std::string_view name) const override { return target_->EntryKind(name); }
  std::error_code MakeDirectory(std::string_view name, FileMode mode) const override {
    return target_->MakeDirectory(name, mode);
  }
  // A subdirectory's handle is not wrapped in turn. For faults deeper in a tree, an override has
  // to wrap the result again at each level.
  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(std::string_view name) const override {
    return target_->OpenDirectory(name);
  }
  SystemResult<bool> OwnedByProcessUser() const override { return target_->OwnedByProcessUser(); }
  SystemResult<std::unique_ptr<WritableFile>> CreateNewFile(std::string_view name, FileMode mode) const override {
    return target_->CreateNewFile(name, mode);
  }
  std::error_code Rename(std::string_view from, std::string_view to) const override {
    return target_->Rename(from, to);
  }
  // Forwarded separately from Rename, so a test that makes renaming fail must override the one its
  // code uses, or both.
  std::error_code RenameIfAbsent(std::string_view from, std::string_view to) const override {
    return target_->RenameIfAbsent(from, to);
  }
  std::error_code RemoveFile(std::string_view name) const override { return target_->RemoveFile(name); }

 private:
  std::unique_ptr<DirectoryHandle> target_;
};

}  // namespace azd::testing
