// The build's stamps: the project's version (the packages' too) and the
// commit it was built from, empty when the build had none. Generated into
// the rigwire program's link only.
#ifndef RIGWIRE_VERSION_H_
#define RIGWIRE_VERSION_H_

extern const char RIGWIRE_Version[];
extern const char RIGWIRE_Commit[];

#endif  // RIGWIRE_VERSION_H_
