#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/cfxHolder.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "source/Servers/Out/Server/cfxStartFailure.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/OSException.h"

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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

CcfxRemLocalClientNotifier::Client::~Client() = default;

CcfxRemLocalClientNotifier::CcfxRemLocalClientNotifier() = default;

CcfxRemLocalClientNotifier::~CcfxRemLocalClientNotifier() { Close(); }

void CcfxRemLocalClientNotifier::Close() noexcept {
  if (unsigned char* view = mapping_.exchange(nullptr)) ::munmap(view, kCfxNotifyRegionSize);
  if (file_ >= 0) {
    // Still locked: no other start takes the name from this service, so the
    // file there is this one unless something removed it.
    struct stat held{}, named{};
    if (::fstat(file_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && SameFile(held, named))
      ::unlink(path_.c_str());
    ::close(file_);
  }
  file_ = -1;
  path_.clear();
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

int CcfxRemLocalClientNotifier::Fail(int error, const std::string& path, const std::string& step) {
  failure_ = "change-notification file " + path + ": " + step + " (" + std::strerror(error) + ")";
  Trace("cfxsvr: " + failure_);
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

namespace {

// What sits at the name when the exclusive create found something there.
enum class Found { kGone, kRemoved, kHeld, kFailed };

// A directory that holds something cannot be removed: it is moved aside to a
// fresh name beside it, which frees the name all the same. False when it
// cannot be.
bool MoveAside(const std::string& path) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(value));
    const std::string aside = path + ".aside" + tag;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A service's lock can outlive the service a moment: the kernel lets go of it
// with the last reference to the open file, which may come after the process
// is reaped. A lock whose holders have all ended, or that goes within this
// wait, is a left-over; one still held at its end by a process that runs, or
// by one that cannot be seen, is a running service's.
constexpr std::chrono::milliseconds kLeftOverLockWait{2000};
constexpr std::chrono::milliseconds kLockPoll{10};

bool Ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// 0 when the exclusive hold on the open file is gone or its holders have
// ended; EWOULDBLOCK when a running service holds it (*holder names it where
// it can be seen); another errno when the probe fails. A probe's shared hold
// lasts until the file is closed.
int RunningServiceHold(int fd, const struct stat& file, std::string* holder) {
  const auto end = std::chrono::steady_clock::now() + kLeftOverLockWait;
  for (;;) {
    int probed;
    while ((probed = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (probed == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    const std::vector<pid_t> holders = cfxFileLockHolders(file.st_dev, file.st_ino);
    if (!holders.empty() && std::all_of(holders.begin(), holders.end(), Ended)) return 0;
    if (std::chrono::steady_clock::now() >= end) {
      *holder = holders.empty() ? std::string() : cfxProcessText(holders.front());
      return EWOULDBLOCK;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// A file of this user at the name that no running service holds exclusively
// is a region its service left behind; one held so is a live service's
// (readers only ever probe with a shared hold): *holder then names that
// service where it can be seen. Anything else at the name (a link, a FIFO, a
// directory, another user's file) is no service's of ours and is removed (a
// directory that is not empty moved aside), never opened.
Found ExamineName(const std::string& path, std::string* holder, int& error) {
  struct stat found{};
  if (::lstat(path.c_str(), &found) != 0) {
    error = errno;
    return error == ENOENT ? Found::kGone : Found::kFailed;
  }
  if (S_ISREG(found.st_mode) && found.st_uid == ::geteuid()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return error == ENOENT ? Found::kGone : Found::kFailed;
    }
    struct stat opened{};
    const bool same = ::fstat(fd, &opened) == 0 && SameFile(opened, found);
    const int hold = same ? RunningServiceHold(fd, found, holder) : 0;
    ::close(fd);  // drops the probe's hold
    if (!same) return Found::kGone;  // replaced meanwhile: look again
    if (hold == EWOULDBLOCK) return Found::kHeld;
    if (hold != 0) {
      error = hold;
      return Found::kFailed;
    }
    // Another start may have put its own file there while this one waited.
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0 || !SameFile(now, found)) return Found::kGone;
  }
  int removed = S_ISDIR(found.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0 && (errno == ENOTEMPTY || errno == EEXIST) && MoveAside(path)) removed = 0;
  if (removed != 0 && errno != ENOENT) {
    error = errno;
    return Found::kFailed;
  }
  return Found::kRemoved;
}

}  // namespace

int CcfxRemLocalClientNotifier::CreateSharedMemoryAt(const std::string& path) {
  Close();
  failure_.clear();
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kCreateAttempts) return Fail(EEXIST, path, "something is put back at the name each time it goes");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Held for the service's life, by the process that took it: a reader
      // whose probe of the lock succeeds knows the service that wrote its
      // region is gone, and a second start knows the region is a live
      // service's (a holder the kernel's table names that has ended is none).
      // A probe holds it for an instant only, so the wait is short.
      int locked;
      while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(error, path, "cannot lock the file");
      }
      // A start beside this one may have taken the new file for a left-over
      // before the lock was held, and removed it: then the name is looked at again.
      struct stat made{}, named{};
      if (::fstat(fd, &made) != 0 || ::lstat(path.c_str(), &named) != 0 || made.st_dev != named.st_dev ||
          made.st_ino != named.st_ino) {
        ::close(fd);
        fd = -1;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return Fail(errno, path, "failed to create file descriptor");
    std::string holder;
    int error = 0;
    switch (ExamineName(path, &holder, error)) {
      case Found::kGone:
      case Found::kRemoved:
        break;
      case Found::kHeld:
        return Fail(EBUSY, path,
                    "in use by a running service" + (holder.empty() ? std::string() : " (" + holder + ")") +
                        ", which serves a store with this event-name suffix; this one does not start");
      case Found::kFailed:
        return Fail(error, path, "cannot examine or remove what sits at the name");
    }
  }
  file_ = fd;
  path_ = path;
  // The mode must not depend on the service's umask.
  if (::fchmod(fd, 0644) != 0) {
    const int error = errno;
    Close();
    return Fail(error, path, "cannot set the mode");
  }
  while (::ftruncate(fd, kCfxNotifyRegionSize) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    Close();
    return Fail(error, path, "Failed to ftruncate file to memory map size");
  }
  void* view = ::mmap(nullptr, kCfxNotifyRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    const int error = errno;
    Close();
    return Fail(error, path, "failed to map memory");
  }
  mapping_ = static_cast<unsigned char*>(view);
  return 0;
}

// ---- Clients

HRESULT CcfxRemLocalClientNotifier::AddClient(const std::string& client, std::optional<uint32_t> owner,
                                              uint64_t* serial) {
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
    record->serial = ++lastSerial_;
    if (serial != nullptr) *serial = record->serial;
    slot = std::move(record);
    shortageTold_ = false;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigAddClient);
  } catch (const zk::qal::osdep::OSException& error) {
    // Out of descriptors, semaphore sets or room for files the client is to
    // come again later, as at a cap; the operator is told once a spell.
    const bool shortage = error.osError() == EMFILE || error.osError() == ENFILE || error.osError() == ENOSPC;
    const std::string why =
        "the change-notification events of client " + client + " cannot be opened (" + error.what() + ")";
    if (shortage && !shortageTold_.exchange(true))
      cfxReportToOperator(why + "; local clients are answered busy until they can be");
    else
      Trace("cfxsvr: " + why);
    return shortage ? CFX_E_SERVERBUSY : E_INVALIDARG;
  } catch (...) {
    Trace("cfxsvr: the change-notification events of client " + client + " cannot be opened");
    return E_INVALIDARG;
  }
}

HRESULT CcfxRemLocalClientNotifier::RemoveClient(const std::string& client, uint64_t serial) {
  std::shared_ptr<Client> record;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = clients_.find(client);
    // A later record of the name is another connection's.
    if (found == clients_.end() || (serial != 0 && found->second->serial != serial)) return S_OK;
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
  return S_OK;  // the events close here, or when the delivery under way lets go
}

void CcfxRemLocalClientNotifier::CutOff(const std::shared_ptr<Client>& client, std::vector<CfxReaderId>* cutOff,
                                        const char* why) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (client->gone.exchange(true)) return;  // removed meanwhile: not a cut-off
    const auto found = clients_.find(client->name);
    if (found != clients_.end() && found->second == client) clients_.erase(found);
    // Before the region is written again: a reader that wakes later must not
    // take another message's chunk for its own. Its next wait or answer fails.
    client->dataAvailable->withdraw();
    client->clientReady->withdraw();
  }
  Trace("cfxsvr: local change reader " + client->name + " cut off: " + why);
  if (cutOff != nullptr) {
    try {
      cutOff->push_back(CfxReaderId{client->name, client->serial});
    } catch (const std::bad_alloc&) {
    }
  }
}

void CcfxRemLocalClientNotifier::WaitReady(const Clients& clients, std::vector<CfxReaderId>* cutOff,
                                           std::chrono::steady_clock::time_point queued) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // One limit for the whole pass, so that readers stalled together are cut together.
  const auto lagLimit = queued + milliseconds(lagBound_.load()) + Excused(queued, start);
  bool anyCut = false;
  for (const auto& client : clients) {
    if (client->gone) continue;
    // The others may be kept waiting until their news is as late as the bound
    // allows; a reader signalled just now still gets its grace.
    const auto deadline = std::max(lagLimit, client->signalled + milliseconds(grace_.load()));
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const uint32_t wait = static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
    bool ready = false;
    try {
      ready = client->clientReady->wait(wait);
    } catch (...) {
    }
    if (!ready) {
      CutOff(client, cutOff, "it kept the others' news late past the bound");
      anyCut = true;
    }
  }
  if (anyCut) Excuse(start, Clock::now());
}

std::chrono::steady_clock::duration CcfxRemLocalClientNotifier::Excused(
    std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) const {
  std::chrono::steady_clock::duration total{};
  for (const auto& [from, to] : excused_)
    if (to > since) total += std::min(to, now) - std::max(from, since);
  return total;
}

void CcfxRemLocalClientNotifier::Excuse(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::time_point to) noexcept {
  // Older spells matter only to news queued before them, which is long past
  // any bound by then: dropping them only makes the bound stricter.
  while (!excused_.empty() && (excused_.size() == kExcusedSpells || excused_.front().second < to - kExcusedSpan))
    excused_.pop_front();
  try {
    excused_.emplace_back(from, to);
  } catch (const std::bad_alloc&) {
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
      if (!wanted(*record)) continue;
      CFX_TEST_POINT();
      targets.push_back(record);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNotify);
  }
}

std::vector<CfxReaderId> CcfxRemLocalClientNotifier::Readers() {
  std::vector<CfxReaderId> readers;
  const std::lock_guard<std::mutex> hold(lock_);
  readers.reserve(clients_.size());
  for (const auto& [name, record] : clients_) readers.push_back(CfxReaderId{name, record->serial});
  return readers;
}

HRESULT CcfxRemLocalClientNotifier::NotifyChanges(const std::string& client, uint32_t length,
                                                  const unsigned char* data, bool exclude,
                                                  std::vector<std::string>* cutOff) {
  Clients targets;
  const HRESULT collected =
      Collect([&](const Client& record) { return !exclude || record.name != client; }, targets);
  if (FAILED(collected)) return collected;
  std::vector<CfxReaderId> cut;
  const HRESULT written = Write(targets, length, data, &cut, std::chrono::steady_clock::now());
  if (cutOff != nullptr) {
    try {
      for (CfxReaderId& reader : cut) cutOff->push_back(std::move(reader.name));
    } catch (const std::bad_alloc&) {
    }
  }
  return written;
}

HRESULT CcfxRemLocalClientNotifier::NotifyClients(const std::vector<CfxReaderId>& readers, uint32_t length,
                                                  const unsigned char* data, std::vector<CfxReaderId>* cutOff,
                                                  std::chrono::steady_clock::time_point queued) {
  Clients targets;
  const HRESULT collected = Collect(
      [&](const Client& record) {
        return std::any_of(readers.begin(), readers.end(), [&](const CfxReaderId& reader) {
          return reader.serial == record.serial && reader.name == record.name;
        });
      },
      targets);
  return FAILED(collected) ? collected : Write(targets, length, data, cutOff, queued);
}

HRESULT CcfxRemLocalClientNotifier::Write(const Clients& targets, uint32_t length, const unsigned char* data,
                                          std::vector<CfxReaderId>* cutOff,
                                          std::chrono::steady_clock::time_point queued) {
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
  Clients holding;
  for (uint32_t sent = 0; sent < length;) {
    failed.clear();
    signalled.clear();
    holding.clear();
    try {
      failed.reserve(targets.size());
      signalled.reserve(targets.size());
      holders_.reserve(targets.size());
      for (const auto& holder : holders_)
        if (auto record = holder.lock()) holding.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigNotify);
    }
    // Those signalled for the region's last chunk may still be copying it. A
    // long message is late only past the bound and a grace for each chunk it
    // took so far: its length is nobody's stall.
    WaitReady(holding, cutOff, queued + (sent / kCfxNotifyChunkData) * std::chrono::milliseconds(grace_.load()));
    const uint32_t chunk = std::min(length - sent, kCfxNotifyChunkData);
    const uint32_t header = sent == 0 ? length : chunk;
    std::memcpy(view, &header, sizeof header);
    std::memcpy(view + sizeof header, data + sent, chunk);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& target : targets) {
        if (target->gone) continue;
        try {
          target->clientReady->reset();
          target->dataAvailable->set();
          target->signalled = now;
          signalled.push_back(target);  // capacity reserved: cannot throw
        } catch (...) {
          failed.push_back(target);  // capacity reserved: cannot throw
        }
      }
    }
    holders_.assign(signalled.begin(), signalled.end());  // capacity reserved: cannot throw
    for (const auto& target : failed) CutOff(target, cutOff, "its events cannot be signalled");
    sent += chunk;
  }
  return S_OK;
}
