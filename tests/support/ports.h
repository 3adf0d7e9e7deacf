#pragma once

namespace testsupport {

// A 127.0.0.1 port that is free for both TCP and UDP right now (bound and
// released again), so one number serves a server that takes either or both.
// 0 when none could be found.
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 (port 0 picks one); -1 on failure.
// `boundPort` receives the port it got.
int ListenLoopbackTcp(int port, int backlog, int* boundPort);

}  // namespace testsupport
