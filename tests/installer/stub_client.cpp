// A stand-in for the client program in the installer tests: appends how it was started (pid,
// working folder, arguments) to $TORVALINE_STUB_RECORD and, with TORVALINE_STUB_STAY set,
// keeps running until it is ended; with TORVALINE_STUB_LOCK set it first writes its pid into
// that file, as a running client's single-instance lock holds it.
#include <cstdlib>
#include <fstream>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (const char *record = std::getenv("TORVALINE_STUB_RECORD")) {
        char cwd[4096] = {};
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        std::ofstream out(record, std::ios::app);
        out << getpid() << '\t' << cwd << '\t' << (argc - 1);
        for (int i = 1; i < argc; ++i)
            out << "\t[" << argv[i] << ']';
        out << '\n';
    }
    if (const char *lock = std::getenv("TORVALINE_STUB_LOCK")) {
        std::ofstream out(lock, std::ios::trunc);
        out << getpid() << '\n';
    }
    if (std::getenv("TORVALINE_STUB_STAY")) {
        for (;;)
            pause();
    }
    return 0;
}
