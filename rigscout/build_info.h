// Stamps of the build, shown in the banner and by --version. Version is the
// project's version (the packages' too); the others are empty when the
// build supplied none.
#pragma once

namespace rigscout {

extern const char* const Version;
extern const char* const GitCommit;
extern const char* const GitBranch;
extern const char* const BuiltTime;

}  // namespace rigscout
