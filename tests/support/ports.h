#pragma once

namespace testsupport {

// A 127.0.0.1 port that is free for both TCP and UDP right now (bound and
// released again), so one number serves a server that takes either or both.
// 0 when none could be found.
int FreeLoopbackPort();

}  // namespace testsupport
