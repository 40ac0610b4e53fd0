#pragma once
// A copy of the staged program tree for one test: the program, its library, the
// branding library, the trust anchors, the scanner folder with the stand-in engine
// and its files, the sibling programs and the service manager's supervisor, with a
// configuration file of the test's own. Binaries are linked, not copied, where the
// file system allows it; the engine's files are copied, so the test may change them.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace servicetest {

// The EICAR anti-malware test file.
extern const char* const kEicar;

struct StagedProgram {
    std::string folder;  // the program folder
    std::string demo;    // the folder watched on access
    int port = 0;
    int encPort = 0;
};

// Stages the program below `parent` ("program" and "demo" folders) with free ports,
// on-access scope limited to the demo folder, and a configuration that keeps every
// outside address on a closed loopback port. `extra` lines ("key=value") follow.
StagedProgram stageProgram(const std::string& parent, const std::vector<std::string>& extra = {});

// Rewrites the configuration file of a staged program.
void writeConfig(const StagedProgram& program, const std::vector<std::string>& extra);

// A loopback port that is free now (in the range the port options accept).
int freePort();

// Polls `condition` every 20 ms until it holds or `timeoutMs` have passed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Points the outside services of programs started from this test at a closed port.
void keepOutsideServicesLocal();

// Sanitizer reports of programs started from this test go to files below the test
// root (sanitizer builds only); childReports gives their text, empty when there is none.
void collectChildReports();
std::string childReports();

}  // namespace servicetest
