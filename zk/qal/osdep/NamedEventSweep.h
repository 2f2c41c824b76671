#pragma once
// Clearing the event files that processes killed with events open leave in a
// level of the shared directory, so that neither they nor the slots their
// records took pile up while the level's sets stay in use.
//
// What it rests on: every user of a state file holds a lock on it (on root's
// twin of it in root's level, NamedEventStateFile.h) while it has the event
// open, so a file whose exclusive lock can be had belongs to no live process.
// The clearing runs under this user's state-file mutex, which every process of
// this user holds while it makes, opens or closes an event, so none is between
// the look at a file and its removal; the name is checked to still be the file
// examined before it goes. Only this user's files are cleared: another user's
// processes are ordered by that user's own mutex.
//
// A slot is given back only when its record still names the removed file's key
// and no other event file of the level names the same slot: a key is a few
// bits of an inode, so a live event's file may share it. An owned event's set
// goes when this user made it and no other file of the level names it. Twins
// whose file is gone (a kill between the two removals) go too.
#include <cstdint>
#include <string>

namespace zk::qal::osdep::named_event {

// Clears this user's left-over event files in the level directory `dir` (set
// files and anything not a regular file are passed over), with
// their twins when the level has them (`twins`); a record's set number above
// `maxSets` names no set. Returns how many event files it removed. Called with
// the state-file mutex held.
uint32_t ClearEventLevel(const std::string& dir, uint32_t maxSets, bool twins);

}  // namespace zk::qal::osdep::named_event
