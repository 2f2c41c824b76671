#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using zk::qal::osdep::NamedEvent;

constexpr char kSigAddClient[] = "HRESULT CcfxRemLocalClientNotifier::AddClient(const zk::qal::ANSIString&)";
constexpr char kSigNotify[] =
    "HRESULT CcfxRemLocalClientNotifier::NotifyChanges(const zk::qal::ANSIString&, u32, const unsigned char*, bool)";
constexpr uint32_t kServerIndex = 3;
// Leftovers at the name are removed and the exclusive create retried this often;
// more means someone keeps planting them.
constexpr int kCreateAttempts = 4;

// Names here become file names: plain ASCII only, so that nothing depends on the
// locale's conversion.
bool ToAscii(const wchar_t* text, std::string& out) {
  for (; text != nullptr && *text != L'\0'; ++text) {
    if (*text <= 0 || *text >= 0x7F) return false;
    out += static_cast<char>(*text);
  }
  return true;
}

zk::qal::String Widen(const std::string& text) {
  std::wstring wide(text.begin(), text.end());
  return zk::qal::String(wide.c_str());
}

zk::qal::String EventName(const std::string& client, const char* what) {
  return Widen(cfxNotifyEventName(client, what));
}

void Trace(const std::string& text) { cfTraceIfFlagged(text.c_str(), kCfTraceFailure); }

}  // namespace

CcfxRemLocalClientNotifier::Client::~Client() = default;

CcfxRemLocalClientNotifier::CcfxRemLocalClientNotifier() = default;

CcfxRemLocalClientNotifier::~CcfxRemLocalClientNotifier() { Unmap(); }

void CcfxRemLocalClientNotifier::Unmap() noexcept {
  if (unsigned char* view = mapping_.exchange(nullptr)) ::munmap(view, kCfxNotifyRegionSize);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

// ---- The shared file

std::string CcfxRemLocalClientNotifier::SharedMemoryPath(const zk::qal::String& storageName,
                                                         const zk::qal::String& suffix) {
  return cfxNotifySharedMemoryPath(storageName.c_str(), suffix.c_str());
}

std::string CcfxRemLocalClientNotifier::NarrowName(const zk::qal::String& client) {
  std::string name;
  return ToAscii(client.c_str(), name) ? name : std::string();
}

int CcfxRemLocalClientNotifier::Fail(int error, const std::string& path, const char* step) {
  failure_ = "cfxsvr: change-notification file " + path + ": " + step + " (" + std::strerror(error) + ")";
  Trace(failure_);
  return error;
}

int CcfxRemLocalClientNotifier::CreateSharedMemory(const zk::qal::String& storageName, bool ownSettings,
                                                   const wchar_t* settingsName) {
  zk::qal::String suffix;
  wchar_t* append = nullptr;
  const BOOL useName = ownSettings && settingsName != nullptr ? 1 : 0;
  if (SUCCEEDED(cfxGetServerSettings(kServerIndex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &append, nullptr, useName, useName ? settingsName : nullptr, nullptr,
                                     nullptr, nullptr, nullptr)) &&
      append != nullptr)
    suffix = zk::qal::String(append);
  cfxFree(append);
  const std::string path = SharedMemoryPath(storageName, suffix);
  if (path.empty()) {
    std::string shown;
    for (const wchar_t* c = storageName.c_str(); *c != L'\0'; ++c) shown += *c > 0 && *c < 0x7F ? char(*c) : '?';
    return Fail(EINVAL, "/tmp/" + shown + "...", "the storage name or the event-name suffix cannot be a file name");
  }
  return CreateSharedMemoryAt(path);
}

int CcfxRemLocalClientNotifier::CreateSharedMemoryAt(const std::string& path) {
  Unmap();
  failure_.clear();
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kCreateAttempts) return Fail(EEXIST, path, "something is put back at the name each time it goes");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return Fail(errno, path, "failed to create file descriptor");
    // A link, FIFO, directory or anyone's file: never opened, only removed.
    struct stat found{};
    if (::lstat(path.c_str(), &found) != 0) {
      if (errno == ENOENT) continue;
      return Fail(errno, path, "cannot examine what sits at the name");
    }
    const int removed = S_ISDIR(found.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) return Fail(errno, path, "cannot remove what sits at the name");
  }
  file_ = fd;
  // Held for the service's life: a reader whose probe of the lock succeeds
  // knows the service that wrote its region is gone. A probe holds it for an
  // instant only, so the wait is short.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    Unmap();
    return Fail(error, path, "cannot lock the file");
  }
  // The mode must not depend on the service's umask.
  if (::fchmod(fd, 0644) != 0) {
    const int error = errno;
    Unmap();
    return Fail(error, path, "cannot set the mode");
  }
  while (::ftruncate(fd, kCfxNotifyRegionSize) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    Unmap();
    return Fail(error, path, "Failed to ftruncate file to memory map size");
  }
  void* view = ::mmap(nullptr, kCfxNotifyRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    const int error = errno;
    Unmap();
    return Fail(error, path, "failed to map memory");
  }
  mapping_ = static_cast<unsigned char*>(view);
  return 0;
}

// ---- Clients

HRESULT CcfxRemLocalClientNotifier::AddClient(const std::string& client, std::optional<uint32_t> owner) {
  if (client.empty()) return E_INVALIDARG;
  try {
    auto record = std::make_shared<Client>();
    record->name = client;
    // Another local user resetting client-ready would get this client cut off.
    const auto make = [&](const char* what, bool set) {
      return owner ? std::make_unique<NamedEvent>(EventName(client, what), true, set, *owner)
                   : std::make_unique<NamedEvent>(EventName(client, what), true, set);
    };
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigAddClient);
    record->dataAvailable = make("DataAvailable", false);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigAddClient);
    record->clientReady = make("ClientReady", true);
    const std::lock_guard<std::mutex> hold(lock_);
    auto& slot = clients_[client];
    // Another context's record: taking it over would silence that client.
    if (slot != nullptr && !slot->gone) return E_ACCESSDENIED;
    slot = std::move(record);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigAddClient);
  } catch (...) {
    Trace("cfxsvr: the change-notification events of client " + client + " cannot be opened");
    return E_INVALIDARG;
  }
}

HRESULT CcfxRemLocalClientNotifier::RemoveClient(const std::string& client) {
  std::shared_ptr<Client> record;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = clients_.find(client);
    if (found == clients_.end()) return S_OK;
    record = std::move(found->second);
    clients_.erase(found);
    // Under the lock, so that a chunk's reset cannot come after this set.
    record->gone = true;
    try {
      record->clientReady->set();
    } catch (...) {
      // The delivery skips a gone client whatever the event says.
    }
  }
  return S_OK;  // the events close when the last delivery holding them lets go
}

void CcfxRemLocalClientNotifier::CutOff(const std::shared_ptr<Client>& client, std::vector<std::string>* cutOff,
                                        const char* why) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (client->gone.exchange(true)) return;  // removed meanwhile: not a cut-off
    const auto found = clients_.find(client->name);
    if (found != clients_.end() && found->second == client) clients_.erase(found);
  }
  Trace("cfxsvr: local change reader " + client->name + " cut off: " + why);
  if (cutOff != nullptr) {
    try {
      cutOff->push_back(client->name);
    } catch (const std::bad_alloc&) {
    }
  }
}

void CcfxRemLocalClientNotifier::WaitReady(const Clients& clients, std::vector<std::string>* cutOff) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readerDeadline_.load());
  for (const auto& client : clients) {
    if (client->gone) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const uint32_t wait = static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
    bool ready = false;
    try {
      ready = client->clientReady->wait(wait);
    } catch (...) {
    }
    if (!ready) CutOff(client, cutOff, "client-ready not set within the reader deadline");
  }
}

template <class Wanted>
HRESULT CcfxRemLocalClientNotifier::Collect(Wanted wanted, Clients& targets) {
  try {
    const std::lock_guard<std::mutex> hold(lock_);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNotify);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNotify);
    targets.reserve(clients_.size());
    for (const auto& [name, record] : clients_) {
      if (!wanted(name)) continue;
      CFX_TEST_POINT();
      targets.push_back(record);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNotify);
  }
}

std::vector<std::string> CcfxRemLocalClientNotifier::ClientNames() {
  std::vector<std::string> names;
  const std::lock_guard<std::mutex> hold(lock_);
  names.reserve(clients_.size());
  for (const auto& entry : clients_) names.push_back(entry.first);
  return names;
}

HRESULT CcfxRemLocalClientNotifier::NotifyChanges(const std::string& client, uint32_t length,
                                                  const unsigned char* data, bool exclude,
                                                  std::vector<std::string>* cutOff) {
  Clients targets;
  const HRESULT collected = Collect([&](const std::string& name) { return !exclude || name != client; }, targets);
  return FAILED(collected) ? collected : Write(targets, length, data, cutOff);
}

HRESULT CcfxRemLocalClientNotifier::NotifyClients(const std::vector<std::string>& names, uint32_t length,
                                                  const unsigned char* data, std::vector<std::string>* cutOff) {
  Clients targets;
  const HRESULT collected = Collect(
      [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); }, targets);
  return FAILED(collected) ? collected : Write(targets, length, data, cutOff);
}

HRESULT CcfxRemLocalClientNotifier::Write(const Clients& targets, uint32_t length, const unsigned char* data,
                                          std::vector<std::string>* cutOff) {
  if (targets.empty() || length == 0) return S_OK;
  if (length > kCfxMaxMessageLength) {
    for (const auto& target : targets) CutOff(target, cutOff, "change buffer above the longest message");
    return S_OK;
  }
  unsigned char* const view = mapping_.load();
  if (view == nullptr) {
    Trace("cfxsvr: no change-notification file; local clients are not told of a change");
    return E_FAIL;
  }
  if (data == nullptr) return E_POINTER;
  Clients failed;
  Clients signalled;
  for (uint32_t sent = 0; sent < length;) {
    failed.clear();
    signalled.clear();
    try {
      failed.reserve(targets.size());
      signalled.reserve(targets.size());
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigNotify);
    }
    // Those signalled for the region's last chunk may still be copying it.
    WaitReady(holders_, cutOff);
    const uint32_t chunk = std::min(length - sent, kCfxNotifyChunkData);
    const uint32_t header = sent == 0 ? length : chunk;
    std::memcpy(view, &header, sizeof header);
    std::memcpy(view + sizeof header, data + sent, chunk);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      for (const auto& target : targets) {
        if (target->gone) continue;
        try {
          target->clientReady->reset();
          target->dataAvailable->set();
          signalled.push_back(target);  // capacity reserved: cannot throw
        } catch (...) {
          failed.push_back(target);  // capacity reserved: cannot throw
        }
      }
    }
    holders_.swap(signalled);
    for (const auto& target : failed) CutOff(target, cutOff, "its events cannot be signalled");
    sent += chunk;
  }
  return S_OK;
}
