#pragma once

// Values fixed when the program is built and never changed at run time.
namespace qel::app {

// The client's release, "v0.2.9".
extern const char* const Version;
// The 40-digit lower-case commit of the source that was built; forty zeros when the build did
// not come from a git checkout.
extern const char* const GitHash;
// Local date and time of the build, e.g. "2026-12-15T10:04:05+0100".
extern const char* const BuildTime;

}  // namespace qel::app
