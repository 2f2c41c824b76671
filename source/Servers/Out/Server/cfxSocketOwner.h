#pragma once
// Who owns the client end of a TCP connection made on this machine, asked of
// the kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) by the exact
// four addresses and ports of that end: one lookup in the kernel's hash of
// connections, whatever the number of sockets on the machine (reading the
// whole socket table cost seconds with tens of thousands of rows). The
// service asks it once per connection of a local caller, off the thread that
// accepts, so that the caller's files are opened with that user's rights and
// its connections and contexts count against that user.
//
// Kept true: a user comes only from the kernel's answer for an established
// socket whose four addresses and ports are exactly the connection's client
// end (a client's IPv6 socket shows them in their v4-mapped form). No answer,
// another socket (a listener or a time-wait socket, whose user reads 0, which
// would make anyone root) gives no user: never a guess.
//
// A kernel built without the diagnostics, or an emulator that does not pass
// them on (qemu-user refuses the netlink protocol), is found by one probe and
// from then on asked through its socket tables (cfxSocketTable.h) under the
// same rule, at a cost that grows with the machine's sockets.
#include <netinet/in.h>
#include <sys/types.h>

// The owner of the client end `peer` of the connection whose server end is
// `self` (both as the server's socket reports them).
bool CfxLocalSocketOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t& uid);

// Asks the socket tables even where the diagnostics answer.
void CfxSocketOwnerFromTablesForTest(bool tables);
