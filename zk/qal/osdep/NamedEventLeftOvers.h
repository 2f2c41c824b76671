#pragma once
// Telling a named events' semaphore set that no process uses any more (one
// that processes killed with it open left behind) from one in use, when a new
// set file's key meets it. Set files come and go while their sets outlive them:
// a directory made afresh at the same path gives its files the same inodes and
// so the same keys as the sets its killed users left.
//
// What it rests on: a keyed set is in use only while a process holds a lock on
// a set file whose key it is. Every process that opens a set takes its set
// file's lock (shared, or exclusive while it makes the set) before it looks the
// set up, and keeps it until it has let the set go, whatever its user or
// namespaces; a process that dies loses it. The kernel's table of locks
// ("/proc/locks") lists every lock by device and inode, but to a reader in
// the first PID namespace only: elsewhere it leaves out the locks of processes
// the reader cannot see, so there no set is taken for a left-over. A key is
// the project byte, the device's low 8 bits and the inode's low 16 bits of the
// file.
//
// A set's last operator (GETPID) proves nothing either way: a process that
// opened an event need never operate on it, and one that operated may have let
// it go since.
//
// What stays open: a process taking up the same left-over through its own
// surviving set file in the instant between the table's reading and the
// removal finds the set gone under it; its waits and signals then fail with an
// error, and never reach another file's events.
#include <sys/types.h>

namespace zk::qal::osdep::named_event {

// True when the set `id`, found under `key` while this process holds the
// exclusive lock of the set file `own` whose key it is, is a left-over: made
// and owned by this user in the form the named events give their sets (mode
// 0666, kSlots semaphores), with no lock in the kernel's table on another
// file whose inode's low 16 bits and device's low 8 bits are the key's (a file
// on another device whose bits merely match keeps the set too). False whenever
// the table is read from a PID namespace other than the first, cannot be read
// or does not show this process's lock on `own` as
// fstat sees the file (a file system whose table and stat disagree): then
// nothing can be told, and the set is kept. Reads the table once.
bool LeftOverSet(int id, key_t key, int own);

}  // namespace zk::qal::osdep::named_event
