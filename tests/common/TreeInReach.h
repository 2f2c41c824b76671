#pragma once
// Tests run the build's programs and load its libraries as another user
// ("nobody") and inside a private /tmp. A checkout may lie where neither
// reaches it: in a folder only its owner may enter (root's home, a `mktemp -d`
// folder, mode 0700), or under /tmp, which a private /tmp hides. As root, the
// shared main therefore replaces, in the program's own mount namespace, each
// folder on the way to the source and build trees that other users may not
// search by one they may (its entries bound back, so nothing of it is lost);
// a private /tmp binds the trees back at their own paths (KeptFolders). The
// paths stay what the tests compute; the machine's own folders are never
// changed.
#include <string>
#include <utility>
#include <vector>

namespace cfxtest {

// The source tree and the build tree (the latter only when it lies outside the
// former), absolute, as this program reaches them.
std::vector<std::string> TreeFolders();

// Puts the trees within other users' reach. Empty when done or not needed (not
// root: no test can then become another user); otherwise why not.
std::string KeepTreeInReach();

// Folders held open (O_PATH) while mounts made next may hide them; call in the
// mount namespace that makes those mounts, before them.
class KeptFolders {
 public:
  explicit KeptFolders(const std::vector<std::string>& paths);
  ~KeptFolders();
  KeptFolders(const KeptFolders&) = delete;
  KeptFolders& operator=(const KeptFolders&) = delete;

  // Binds each folder no longer found at its path back there, the way down
  // made anew (mode 0755); false when one could not be kept or bound.
  bool BindBackHidden() const;

 private:
  std::vector<std::pair<std::string, int>> held_;  // path, descriptor (-1: could not open)
};

}  // namespace cfxtest
