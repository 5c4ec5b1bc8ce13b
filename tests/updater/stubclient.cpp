// A stand-in client program for the updater tests: appends one line to "started.log" beside
// itself with its working folder and its arguments, then ends.

#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char *argv[])
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 2;
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    std::ofstream log(dir + "/started.log", std::ios::app);
    log << "cwd=" << cwd << " argc=" << argc;
    for (int i = 1; i < argc; ++i)
        log << " [" << argv[i] << "]";
    log << "\n";
    return 0;
}
