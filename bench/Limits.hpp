#pragma once

#include "Harness.hpp"

// The machine's own limits on the upload road, measured with nothing of
// Trov in the way: reading a cached file, SHA-256 on one core, and a plain
// libcurl client that speaks the service's upload endpoints directly.
namespace trov::bench {

// Each takes its request and returns its answer as JSON; they run inside a
// child process (see runChild).

// {"files": [paths]} -> {"seconds", "bytes"}: plain reads in 1 MiB blocks.
Json measureRead(const Json& request);

// {"files": [paths]} -> {"seconds", "bytes", "sha256": [hex per file]}:
// OpenSSL SHA-256 over each file in turn on one thread, read in 1 MiB blocks.
Json measureSha256(const Json& request);

// The plain client: for each file, begin, PUT every chunk, finish, and ask
// the status until the service has checked it; `workers` files at once, each
// on its own kept-alive connections, whose chunks go `connectionsPerFile` at
// once (1: one PUT loop).
//   {"baseURL", "token", "workers", "connectionsPerFile",
//    "files": [{"path", "trovPath", "size", "sha256"}]}
//   -> {"seconds", "bytes", "files", "statusRequests",
//       "phaseSeconds": {"begin", "chunks", "finish", "check"}}
// "check" is the wait from the finish to the service's "done", polled at
// once and then every 1 to 16 ms.
Json runPlainClient(const Json& request);

}  // namespace trov::bench
