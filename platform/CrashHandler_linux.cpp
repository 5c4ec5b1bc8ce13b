// Fatal-signal and terminate handlers. They run on the crashing thread and use only
// async-signal-safe calls on buffers prepared by installCrashHandler.

#include "CrashHandler.h"

#include "SystemInfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// Records a crash from inside the dying process. installCrashHandler() fills static buffers and
// registers signalHandler() and terminateHandler(), which both go through report(). That lets one
// thread pass, collects the stack into g_frames, appends to the log and then writes the record for
// a later process. The writers share g_line without a lock because of that single entry.
// Installation must be complete before a crash can be reported, as the paths are empty until then.
constexpr int kMaxFrames = 128;
// A stack overflow leaves no room on the normal stack, so the handler needs one of its own.
constexpr size_t kAltStackSize = 128 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char kFatalMessage[] = "Fatal exception ! ";
const char kStackTraceMessage[] = "Stack trace:  \"";
const char kSystemInfoMessage[] = "System info:  \"";
const char kCriticalTag[] = "CRITICAL: ";
// parseCrashRecord() compares this line, without its newline, with its own copy.
const char kRecordHeader[] = "Torvaline crash record 1\n";

// A text copied at install into static storage, which nothing frees: the handler may run while
// exit() destroys the program's objects or after it has. Text that does not fit is kept empty.
template <size_t N>
struct FixedText
{
    char data[N] = {};
    size_t size = 0;

    void set(const QByteArray &text)
    {
        // The size must be below N to leave room for the final zero: a 16-byte buffer takes 15
        // characters. A path that does not fit becomes empty, so opening it fails and that output
        // is skipped.
        size = size_t(text.size()) < N ? size_t(text.size()) : 0;
        memcpy(data, text.constData(), size);
        data[size] = '\0';
    }
};

// Prepared at install; read only by the handler.
FixedText<PATH_MAX> g_logPath;
FixedText<PATH_MAX> g_recordPath;
FixedText<PATH_MAX> g_recordTempPath;
FixedText<16> g_utcOffset;
FixedText<4096> g_systemInformation;
// Taken once at install, so that the handler can form local time by plain addition, without the
// time zone functions.
long g_utcOffsetSeconds = 0;
alignas(16) char g_altStack[kAltStackSize];

std::atomic<int> g_entered{0};
CrashFrame g_frames[kMaxFrames];
// Large enough for a full trace: a frame line takes at most 76 bytes, so 128 frames need 9728.
char g_line[64 * 1024];
char g_copy[4096];

// ---- async-signal-safe text building -------------------------------------------------------

struct Buffer
{
    char *data;
    size_t size;
    size_t used = 0;

    void add(const char *text, size_t length)
    {
        // Text beyond the end is cut off silently. No terminating zero is added; only the first
        // `used` bytes count.
        for (size_t i = 0; i < length && used < size; ++i)
            data[used++] = text[i];
    }
    void add(const char *text) { add(text, strlen(text)); }
    template <size_t N>
    void add(const FixedText<N> &text) { add(text.data, text.size); }
    void addNumber(unsigned long long value, unsigned base, int minDigits = 1)
    {
        char digits[32];
        int n = 0;
        // Digits come out lowest first and are copied in reverse below. The value 7 with two
        // digits is stored as '7', '0' and written as 07. The loop runs at least once, so 0 gives
        // one digit.
        do {
            const unsigned d = unsigned(value % base);
            digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
            value /= base;
        } while (value && n < 32);
        while (n < minDigits && n < 32)
            digits[n++] = '0';
        while (n > 0 && used < size)
            data[used++] = digits[--n];
    }
};

void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        // write() may take only part of the data or be interrupted by a signal. On other errors
        // the rest is dropped, as there is nowhere left to report it.
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= size_t(n);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, long long *year, unsigned *month, unsigned *day)
{
    // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
    // 719468: era 4, year of era 369, day of year 306, mp 10, hence 1 January 1970.
    z += 719468;
    // Division rounds towards zero, so negative values are shifted first to round down.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (long long)yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// "[dd/MM/yyyy/hh:mm:ss<offset>] CRITICAL: ", in local time as the log writes it.
void addLinePrefix(Buffer &b)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = (long long)now.tv_sec + g_utcOffsetSeconds;
    long long days = local / 86400;
    long long seconds = local % 86400;
    // The remainder takes the sign of the dividend. One second before 1970 gives days 0 and
    // seconds -1, corrected to day -1 and 86399, which is 23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    civilFromDays(days, &year, &month, &day);
    b.add("[");
    b.addNumber(day, 10, 2);
    b.add("/");
    b.addNumber(month, 10, 2);
    b.add("/");
    b.addNumber((unsigned long long)year, 10, 4);
    b.add("/");
    b.addNumber((unsigned long long)(seconds / 3600), 10, 2);
    b.add(":");
    b.addNumber((unsigned long long)(seconds / 60 % 60), 10, 2);
    b.add(":");
    b.addNumber((unsigned long long)(seconds % 60), 10, 2);
    b.add(g_utcOffset);
    b.add("] ");
    b.add(kCriticalTag);
}

// ---- stack walk -----------------------------------------------------------------------------

struct Walk
{
    quint64 startPc = 0;    // skip frames until this one (the interrupted code); 0: take all
    quint64 startSp = 0;
    quint64 startFp = 0;
    bool started = false;
    // The CFA of the frame visited before. It is the caller's stack pointer at the call, so it
    // serves as the sp of the next frame.
    quint64 previousCfa = 0;
    int count = 0;
};

quint64 frameRegister(_Unwind_Context *context)
{
#if defined(__x86_64__)
    return _Unwind_GetGR(context, 6);     // rbp
#elif defined(__aarch64__)
    return _Unwind_GetGR(context, 29);    // x29
#else
    (void)context;
    return 0;
#endif
}

_Unwind_Reason_Code walkStep(_Unwind_Context *context, void *arg)
{
    Walk *walk = static_cast<Walk *>(arg);
    int beforeInstruction = 0;
    // The address is stored as the unwinder gives it and the flag is not used; symbolForAddress()
    // steps back into the call when the record is read.
    const quint64 pc = _Unwind_GetIPInfo(context, &beforeInstruction);
    const quint64 cfa = _Unwind_GetCFA(context);
    // With a signal, the walk begins in the handler's own frames. They are passed over until the
    // interrupted pc turns up.
    if (!walk->started && (walk->startPc == 0 || pc == walk->startPc)) {
        walk->started = true;
        if (walk->startPc) {
            // The interrupted frame takes sp and fp from the registers saved by the kernel, which
            // are exact for it.
            g_frames[0] = {pc, walk->startSp, walk->startFp};
            walk->count = 1;
            walk->previousCfa = cfa;
            return _URC_NO_REASON;
        }
    }
    if (walk->started) {
        // Checked before storing, so g_frames is never written past its last element.
        if (walk->count >= kMaxFrames || pc == 0)
            return _URC_END_OF_STACK;
        g_frames[walk->count++] = {pc, walk->previousCfa, frameRegister(context)};
    }
    // Must follow the store above, which still needs the value of the frame before.
    walk->previousCfa = cfa;
    return _URC_NO_REASON;
}

_Unwind_Reason_Code primeStep(_Unwind_Context *, void *)
{
    return _URC_END_OF_STACK;
}

int collectFrames(const ucontext_t *uc)
{
    Walk walk;
    // Without an interrupted context the first frame is this one.
    walk.previousCfa = quint64(reinterpret_cast<quintptr>(&walk));
    // On other processors startPc stays 0, so the walk keeps the handler's frames too instead of
    // waiting for a match.
    if (uc) {
#if defined(__x86_64__)
        walk.startPc = quint64(uc->uc_mcontext.gregs[REG_RIP]);
        walk.startSp = quint64(uc->uc_mcontext.gregs[REG_RSP]);
        walk.startFp = quint64(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
        walk.startPc = quint64(uc->uc_mcontext.pc);
        walk.startSp = quint64(uc->uc_mcontext.sp);
        walk.startFp = quint64(uc->uc_mcontext.regs[29]);
#endif
    }
    _Unwind_Backtrace(walkStep, &walk);
    if (walk.count == 0 && walk.startPc) {
        // The unwinder could not step through the signal frame: keep the interrupted frame.
        g_frames[0] = {walk.startPc, walk.startSp, walk.startFp};
        walk.count = 1;
    }
    return walk.count;
}

// ---- what the handler writes ------------------------------------------------------------------

// How one frame is written: lead, pc, text, sp, text, fp, end.
struct FrameFormat
{
    const char *lead;
    const char *beforeSp;
    const char *beforeFp;
    const char *end;
};

// The gap between the last tab and the newline is where stackTraceLine() puts the symbol name;
// names are not looked up while crashing.
const FrameFormat kTraceFormat = {"called from ", "\tSTACK ", "\tFRAME ", "\t\n"};
// The parser splits at single blanks and expects exactly four fields, as in "frame 1a 2b 3c".
const FrameFormat kRecordFormat = {"frame ", " ", " ", "\n"};

void addFrames(Buffer &b, int count, const FrameFormat &format)
{
    for (int i = 0; i < count; ++i) {
        b.add(format.lead);
        b.addNumber(g_frames[i].pc, 16);
        b.add(format.beforeSp);
        b.addNumber(g_frames[i].sp, 16);
        b.add(format.beforeFp);
        b.addNumber(g_frames[i].fp, 16);
        b.add(format.end);
    }
}

void writeLogLines(int count)
{
    // Opens the log by path with a descriptor of its own, so no lock or buffer of the running
    // logger is touched. O_APPEND keeps the earlier lines.
    const int fd = ::open(g_logPath.data, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    Buffer b{g_line, sizeof g_line};
    addLinePrefix(b);
    b.add(kFatalMessage);
    b.add("\n");
    writeAll(fd, b.data, b.used);

    // The buffer is reused, so each line must be written out before the next one is built.
    b.used = 0;
    addLinePrefix(b);
    b.add(kStackTraceMessage);
    addFrames(b, count, kTraceFormat);
    b.add("\" \n");
    writeAll(fd, b.data, b.used);

    b.used = 0;
    addLinePrefix(b);
    b.add(kSystemInfoMessage);
    b.add(g_systemInformation);
    b.add("\" \n");
    writeAll(fd, b.data, b.used);
    ::close(fd);
}

void writeRecord(int signalNumber, int count)
{
    // The record grows under the temporary name and is renamed at the end, so a reader of the
    // final path does not meet one still being written. O_TRUNC clears a leftover from an earlier
    // attempt.
    const int fd = ::open(g_recordTempPath.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    Buffer b{g_line, sizeof g_line};
    b.add(kRecordHeader);
    b.add("signal ");
    b.addNumber((unsigned)signalNumber, 10);
    b.add("\n");
    addFrames(b, count, kRecordFormat);
    // The line before ends in a newline even with no frames, which gives the "\nmaps\n" marker the
    // parser looks for.
    b.add("maps\n");
    writeAll(fd, b.data, b.used);

    // Load addresses can differ from run to run, so this process's map is needed to make sense of
    // its frames later. If it cannot be opened, the record still holds the frames.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        for (;;) {
            const ssize_t n = ::read(maps, g_copy, sizeof g_copy);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            writeAll(fd, g_copy, size_t(n));
        }
        ::close(maps);
    }
    ::close(fd);
    ::rename(g_recordTempPath.data, g_recordPath.data);
}

// Writes the log lines and the record once per process; a second crashing thread waits
// for the first to end the process.
void report(int signalNumber, const ucontext_t *uc)
{
    // exchange() returns the old value in one atomic step, so only the first caller sees 0.
    if (g_entered.exchange(1) != 0) {
        for (;;)
            ::pause();
    }
    const int count = collectFrames(uc);
    // The log comes first, so its lines are already written if producing the record fails.
    writeLogLines(count);
    writeRecord(signalNumber, count);
}

void signalHandler(int signalNumber, siginfo_t *, void *context)
{
    const int savedErrno = errno;
    report(signalNumber, static_cast<const ucontext_t *>(context));
    errno = savedErrno;
    // SA_RESETHAND put the default action back: a fault repeats on return and ends the
    // process; a raised signal is raised again.
    ::raise(signalNumber);
}

[[noreturn]] void terminateHandler()
{
    // There is no interrupted context here, so the trace starts in the handler's own calls. The
    // default action must be restored before abort(); otherwise SIGABRT would enter
    // signalHandler() and this thread would wait forever in report().
    report(SIGABRT, nullptr);
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
}

} // namespace

QString crashRecordPath(const QString &dataDirectory)
{
    return dataDirectory + QStringLiteral("/crash.report");
}

void installCrashHandler(const QString &dataDirectory, const QString &logFilePath,
                         const QByteArray &utcOffsetText)
{
    const QByteArray recordPath = QFile::encodeName(crashRecordPath(dataDirectory));
    g_logPath.set(QFile::encodeName(logFilePath));
    g_recordPath.set(recordPath);
    // Lies in the same folder as the record, so the rename stays within one file system.
    g_recordTempPath.set(recordPath + ".part");
    g_utcOffset.set(utcOffsetText);
    // Gathering this text allocates memory, which the handler must not do.
    g_systemInformation.set(systemInformation().toUtf8());
    g_utcOffsetSeconds = QDateTime::currentDateTime().offsetFromUtc();

    // The first walk may load the unwinder's library; do it now, not in the handler.
    _Unwind_Backtrace(primeStep, nullptr);

    stack_t altStack;
    memset(&altStack, 0, sizeof altStack);
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof g_altStack;
    sigaltstack(&altStack, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = signalHandler;
    // SA_SIGINFO passes the saved registers that collectFrames() reads, and SA_ONSTACK selects the
    // alternate stack set above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        sigaction(s, &action, nullptr);
    std::set_terminate(terminateHandler);
}

void disableCoreDumps()
{
    // The size limit below does not hold back cores that the kernel pipes to a program; clearing
    // the dumpable flag covers those too.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none;
    none.rlim_cur = 0;
    // With the hard limit at 0 as well, an unprivileged process cannot raise it again, and child
    // processes inherit it.
    none.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &none);
}

void abortWithoutCrashReport()
{
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
}
