// A stand-in for a downloaded product installer in the tests: writes its arguments
// (without the program name), one per line, to the file FAKE_INSTALLER_RECORD; the file
// appears complete at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* record = getenv("FAKE_INSTALLER_RECORD");
    if (!record)
        return 1;
    const std::string partial = std::string(record) + ".part";
    {
        std::ofstream out(partial);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << "\n";
    }
    return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
