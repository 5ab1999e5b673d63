// kytd as a process: run modes, the control segment, signals, detaching and refresh, on a copy of
// the sample installation directory (support/kytdfixture.h).
#include "server/kytd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/shm.h"
#include "foundation/vbuf.h"
#include "policy/service.h"
#include "support/kytdfixture.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace {

using kyt::test::Kytd;
using kyt::test::KytdOptions;

// The directory comes from the macro KYT_TEST_PLUGIN_DIR, set at compile time, so the library is
// named by its full path whatever directory the server runs in.
std::string test_plugin() { return std::string(KYT_TEST_PLUGIN_DIR) + "/testplugin.so"; }

// Builds a PLUGIN section named slow for extra_config. The callers steer the plug-in through
// `config`: create_kill=1 makes the server die during its start, create_delay_ms=2500 stretches
// the start, and an empty text leaves CONFIG without a value. The name matters too: the
// thread-count test sets INSTANCES through KYT_PLUGIN_slow__INSTANCES, so a rename has to reach
// that key.
std::string plugin_section(const std::string &config) {
  return "PLUGIN slow <\nLIBRARY=" + test_plugin() + "\nCONFIG=" + config + "\n>\n";
}

// The number of lines of `text` that hold `needle` before the first that holds `after`.
size_t position(const std::string &text, const std::string &needle) { return text.find(needle); }

// A script plug-in without PERL_SERVER: the plug-ins cannot be loaded (the file must exist).
const std::string kBadPlugin = "PLUGIN bad <\nLIBRARY=bad.pl\n>\n";

// Polls for the server's control segment.
bool segment_appears(const Kytd &kytd) {
  // A creator above 0 stands for an existing segment; the tests that check its removal expect a
  // creator of 0.
  return kyt::test::eventually([&] { return kytd.segment().creator > 0; });
}

// Occurrences of `needle` in `text`.
size_t occurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search goes on one character after the last hit, so overlapping hits count as well: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Whether something listens on 127.0.0.1:port.
bool listening(int port) {
  // A successful connect is the whole proof, so the descriptor is closed at once. The server under
  // test sees this as a client that connects and goes away without a word.
  const int fd = kyt::test::connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One run of kytd with what it must end with. The status is compared exactly, while `out` and
// `err` are looked for as parts of the output, so a row need not spell out the whole text.
struct ModeCase {
  const char *why;
  std::vector<std::string> args;
  std::string extra_config;  // appended to server.cfg
  std::string spooldir;      // KYT_SPOOLDIR override when not empty
  int status;
  std::string out;  // expected in standard output
  std::string err;  // expected in standard error
};

// Runs kytd once for each row, in an installation of its own, and compares the exit status and
// both output streams. The rows separate the statuses: 3 for a configuration that cannot be
// loaded, 1 for a wrong option or a mode that failed, and 0 for some modes that found nothing to
// do, such as a stop without a server.
TEST(KytdRunModes, ExitCodesAndTexts) {
  const std::string usage = "Run \"kytd --help\" for more information on options.\n";
  // Several rows put a second option behind the first to show the order of reading: --help
  // followed by --bogus still ends with 0, and --seqno 1000 before --version still prints its
  // line. 9223372036854775808 is 2^63, the first number too large for --seqno.
  const ModeCase cases[] = {
      {"version", {"--version"}, "", "", 0, "SSL support enabled, using OpenSSL version 3.", ""},
      {"-v is the one-dash version", {"-v"}, "", "", 0, "SSL support enabled", ""},
      {"help ends at once",
       {"--help", "--bogus"},
       "",
       "",
       0,
       "--initdbconfig Copy settings from server.cfg to the database.\n",
       ""},
      {"-h is help", {"-h"}, "", "", 0, "Syntax:\nkytd [options]\n\nOptions:\n", ""},
      {"unknown option", {"--bogus"}, "", "", 1, "Invalid option --bogus\n" + usage, ""},
      {"--yes takes two dashes only", {"-yes"}, "", "", 1, "Invalid option -yes\n", ""},
      {"-v takes one dash only", {"--v"}, "", "", 1, "Invalid option --v\n", ""},
      {"a stray word; what follows is never read",
       {"stray", "--bogus"},
       "",
       "",
       1,
       "Invalid option stray\n" + usage + "Server not started.\n",
       ""},
      {"--seqno without its value", {"--seqno"}, "", "", 1, "", "Missing value for --seqno\n"},
      {"--seqno not a number", {"--seqno", "12x"}, "", "", 1, "", "Invalid value for --seqno\n"},
      {"--seqno zero", {"--seqno", "0"}, "", "", 1, "", "Invalid value for --seqno\n"},
      {"--seqno past 2^63-1",
       {"--seqno", "9223372036854775808"},
       "",
       "",
       1,
       "",
       "Invalid value for --seqno\n"},
      {"--seqno is read before the configuration",
       {"--seqno", "1000", "--version"},
       "",
       "",
       0,
       "Seqno will restart at 1000\n",
       ""},
      {"unloadable configuration", {"--verify"}, "NOSUCHKEY=1\n", "", 3, "", ""},
      {"bad spool directory",
       {"--verify"},
       "",
       "/proc/kyt-spool",
       1,
       "Invalid spool directory: (missing, bad permissions, etc)\n",
       ""},
      {"verify a good configuration", {"--verify"}, "", "", 0, "", ""},
      {"verify a connector routing to nothing",
       {"--verify"},
       "CONNECTOR broken <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nROUTE=nosuch\n>\n",
       "",
       1,
       "",
       ""},
      {"import of an absent kyt.xml", {"--importxml"}, "", "", 0, "", ""},
      {"upgrade without DBPROFILE",
       {"--upgradedb"},
       "",
       "",
       1,
       "",
       "kytd: The parameter DBPROFILE must be set in the server.cfg file.\n"},
      {"upgrade SQL with an unknown DBPROFILE",
       {"--upgradesql"},
       "DBPROFILE=nosuch\n",
       "",
       1,
       "",
       "kytd: Can't find DB profile `nosuch'\n"},
      {"copying the configuration ends with 1 even when done",
       {"--initdbconfig"},
       "",
       "",
       1,
       "",
       ""},
      {"stop without a server",
       {"--stop"},
       "",
       "",
       0,
       "About to stop kytd server... failed!\nIs server really running?\n",
       ""},
      {"refresh without a server",
       {"--refresh"},
       "",
       "",
       1,
       "Sending refresh signal to server... failed!\nIs server really running?\n",
       ""},
  };
  for (const ModeCase &c : cases) {
    SCOPED_TRACE(c.why);
    KytdOptions o;
    o.extra_config = c.extra_config;
    // An empty spooldir leaves KYT_SPOOLDIR as the fixture has it, rather than setting the
    // variable to an empty text.
    if (!c.spooldir.empty()) o.env["KYT_SPOOLDIR"] = c.spooldir;
    Kytd kytd(o);
    const auto r = kytd.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // An empty expected text is found at position 0 of whatever was printed, so rows with "" put
    // no condition on that stream.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Each step of the start runs in its own run modes: a store key that names nothing fails exactly
// the modes that choose that store, at the step where the mode chooses it.
TEST(KytdRunModes, StepsRunInTheirModesOnly) {
  // The same message serves both ways: as `out` where the mode has to choose the store, and as
  // `absent` where it must not get that far.
  const std::string nosuch = "kytd: Can't find storage profile `nosuch'\n";
  struct Case {
    const char *why;
    std::vector<std::string> args;
    std::string extra_config;
    std::map<std::string, std::string> env;
    int status;
    std::string out;     // expected in standard output
    std::string absent;  // neither in it nor in the log
  };
  // The rows work in contrasts on the same bad key. KYT_BACKEND_SAT=nosuch passes --verify but
  // fails --importxml; KYT_BACKEND_QE=nosuch passes --importxml but fails --exportxml and --fg. A
  // step moved to another mode, or ahead of another step, therefore breaks one of the rows.
  const Case cases[] = {
      {"verification chooses no SAT store",
       {"--verify"},
       "",
       {{"KYT_BACKEND_SAT", "nosuch"}},
       0,
       "",
       nosuch},
      {"an import does", {"--importxml"}, "", {{"KYT_BACKEND_SAT", "nosuch"}}, 1, nosuch, ""},
      {"verification opens no connector-state store",
       {"--verify"},
       "",
       {{"KYT_BACKEND_CONNECTORSTATE", "nosuch"}},
       0,
       "",
       nosuch},
      {"verification chooses the delivery-report store all the same",
       {"--verify"},
       "",
       {{"KYT_BACKEND_DLR", "nosuch"}},
       1,
       nosuch,
       ""},
      {"an import opens no queue-entry store",
       {"--importxml"},
       "",
       {{"KYT_BACKEND_QE", "nosuch"}},
       0,
       "",
       nosuch},
      {"an export does", {"--exportxml"}, "", {{"KYT_BACKEND_QE", "nosuch"}}, 1, nosuch, ""},
      {"and so does the server, before it announces its start",
       {"--fg"},
       "",
       {{"KYT_BACKEND_QE", "nosuch"}},
       1,
       nosuch,
       "kytd will start"},
      {"the credit node is checked before any store is chosen",
       {"--verify"},
       "USE_KYTUSER_CREDIT=1\n",
       {{"KYT_BACKEND_DLR", "nosuch"}},
       1,
       "kytd: USE_KYTUSER_CREDIT requires NODEID to be non-zero.\n",
       nosuch},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    KytdOptions o;
    o.extra_config = c.extra_config;
    o.env = c.env;
    Kytd kytd(o);
    const auto r = kytd.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // The guard is needed because find("") returns 0, not npos: without it, each row with an empty
    // `absent` would fail.
    if (!c.absent.empty()) {
      // The log is searched together with the output because a line such as "kytd will start" is
      // written to the log, and the message of a store that was tried could turn up in either.
      const std::string said = r.out + kytd.log();
      EXPECT_EQ(said.find(c.absent), std::string::npos) << said;
    }
  }
}

// Exports three times in one installation: into nothing, over a file and over a symbolic link. The
// first must give well-formed XML that only its owner can read or write; the other two must end
// with 1 and leave what is there alone.
TEST(KytdRunModes, ExportWritesKytXmlOnceAndNeverOverIt) {
  Kytd kytd;
  const auto first = kytd.run({"--exportxml"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string xml = kyt::test::read_file(kytd.file("kyt.xml"));
  // rfind with a start position of 0 can match at the very beginning only, which makes it a test
  // for a prefix.
  EXPECT_EQ(xml.rfind("<kyt>\n", 0), 0u) << xml;
  // xmllint judges the file as a parser independent of kytd: --noout checks without printing the
  // document and --nonet keeps it from fetching anything. The program has to be installed where
  // the tests run.
  const auto lint = kytd.run_program({"xmllint", "--noout", "--nonet", kytd.file("kyt.xml")});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  struct stat st;
  ASSERT_EQ(stat(kytd.file("kyt.xml").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The export is replaced with a text no export would write, so that the comparison below shows
  // up even a rewrite with the same records.
  kyt::test::write_file(kytd.file("kyt.xml"), "kept");
  const auto second = kytd.run({"--exportxml"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("export_spool: file `kyt.xml' already exists"), std::string::npos)
      << second.out;
  EXPECT_EQ(kyt::test::read_file(kytd.file("kyt.xml")), "kept");

  // A link planted in its place is not followed either.
  unlink(kytd.file("kyt.xml").c_str());
  // The link points to a file that does not exist. Opening it for creation would make "target"
  // appear, so its absence after the run proves that the link was not followed.
  ASSERT_EQ(symlink(kytd.file("target").c_str(), kytd.file("kyt.xml").c_str()), 0);
  EXPECT_EQ(kytd.run({"--exportxml"}).status, 1);
  EXPECT_NE(access(kytd.file("target").c_str(), F_OK), 0);
}

// The report records of an old installation's dlrs.dat are taken in at start (the file goes once
// they are stored) and come out of the export as XML any reader takes, a "]]>" in a value
// included; imported into another installation they export the same again.
TEST(KytdRunModes, ReportRecordsOfDlrsDatExportAndImportAsTheyAre) {
  // The file holds two records of ten lines, each line led by "!", with "--" between them. The
  // first has N1 as its fifth line and back]]>here as its eighth; the second leaves both empty.
  // They come out as the keyword and the route, which is what the checks on the XML look for.
  Kytd old_site;
  kyt::test::write_file(old_site.file("dlrs.dat"),
                        "!3000000000000001\n!1700000000\n!4102444800\n!4670222\n!N1\n!in-1\n"
                        "!smpp-in\n!back]]>here\n!alice\n!0\n--\n"
                        "!3000000000000002\n!1700000000\n!4102444800\n!4670333\n!\n!in-2\n"
                        "!smpp-in\n!\n!bob\n!1\n");
  const auto first = old_site.run({"--exportxml"});
  ASSERT_EQ(first.status, 0) << first.out << first.err << old_site.log();
  // The export run itself takes dlrs.dat in, so the file must be gone after it, with the records
  // now coming from the store.
  EXPECT_NE(access(old_site.file("dlrs.dat").c_str(), F_OK), 0) << "read and deleted";
  const std::string xml = kyt::test::read_file(old_site.file("kyt.xml"));
  const auto lint =
      old_site.run_program({"xmllint", "--noout", "--nonet", old_site.file("kyt.xml")});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err << xml;
  // Cuts out the <dlr> elements, one after the other, so that two exports can be compared by their
  // report records alone, whatever else the files contain.
  auto dlr_elements = [](const std::string &text) {
    std::string out;
    for (size_t at = text.find("<dlr>"); at != std::string::npos; at = text.find("<dlr>", at + 1)) {
      // The 6 is the length of "</dlr>", so the end tag is kept. For "<dlr>x</dlr>" at position 0
      // the end tag is found at 6 and 12 characters are copied.
      out += text.substr(at, text.find("</dlr>", at) + 6 - at) + "\n";
    }
    return out;
  };
  const std::string records = dlr_elements(xml);
  size_t elements = 0;
  for (size_t at = records.find("<dlr>"); at != std::string::npos;
       at = records.find("<dlr>", at + 1)) {
    elements++;
  }
  EXPECT_EQ(elements, 2u) << xml;
  EXPECT_NE(records.find("<keyword>N1</keyword>"), std::string::npos) << records;
  // XML does not allow "]]>" in plain text, so the ">" has to come out as "&gt;". A reader turns
  // it back, which lets the second installation store the value as it was.
  EXPECT_NE(records.find("<route>back]]&gt;here</route>"), std::string::npos) << records;
  // The second record has an empty fifth line, so a writer that put out empty elements would be
  // caught here.
  EXPECT_EQ(records.find("<keyword></keyword>"), std::string::npos) << "empty texts left out";

  // A separate installation with a store of its own: its records can have come only from the
  // imported file.
  Kytd new_site;
  kyt::test::write_file(new_site.file("kyt.xml"), xml);
  const auto imported = new_site.run({"--importxml"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err << new_site.log();
  // The imported file has to go first, because an export refuses to write where a kyt.xml already
  // exists.
  unlink(new_site.file("kyt.xml").c_str());
  const auto again = new_site.run({"--exportxml"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Comparing the cut-out elements as text covers the order of the records, their values and the
  // escaping in one go.
  EXPECT_EQ(dlr_elements(kyt::test::read_file(new_site.file("kyt.xml"))), records);
}

// Starts one server, reads its segment, then starts a second one in the same installation, which
// must fail because the segment is taken. The first must be unharmed by that: it still stops with
// 0 and removes its segment.
TEST(KytdSegment, KeySizeModeAndASecondServerRefused) {
  Kytd kytd;
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
  const Kytd::Segment seg = kytd.segment();
  // The fixed key is expected only when the fixture reports a private IPC space. Otherwise the key
  // is whatever kytd.shmkey() returns, which the message below is built from in both cases.
  if (kytd.private_ipc()) {
    EXPECT_EQ(seg.key, "0x98548131");
  }
  EXPECT_EQ(seg.bytes, "1000");
  EXPECT_EQ(seg.perms, "600");
  // A server in the foreground makes the segment itself, so the creator is the process the test
  // started and not a child of it.
  EXPECT_EQ(seg.creator, kytd.pid());

  const auto second = kytd.run({"--fg"});
  EXPECT_EQ(second.status, 1);
  char key_line[128];
  // The format %08x takes an unsigned int, and a key such as 0x98548131 lies above the largest
  // signed one. The cast keeps its eight digits as they are.
  snprintf(key_line, sizeof key_line,
           "Permission denied to shared memory segment with key=0x%08x.\n",
           static_cast<unsigned>(kytd.shmkey()));
  // Compared as a whole, not searched: the refused server may print nothing else on standard
  // output, such as a start summary.
  EXPECT_EQ(second.out, std::string("Server could not be started. Is it already running?\n") +
                            key_line + "Display existing segments with \"ipcs -m\".\n");
  EXPECT_EQ(kytd.stop(), 0) << kytd.log();
  EXPECT_EQ(kytd.segment().creator, 0) << "the segment is removed";
}

TEST(KytdSegment, AKilledServersSegmentIsReused) {
  Kytd kytd;
  ASSERT_TRUE(kytd.start()) << kytd.log();
  // A stop asked just before the kill stays in the dead server's byte.
  kytd.kill_now();
  // The kernel detaches a killed process from its segment but does not remove the segment. The
  // next start therefore meets a segment that exists with nobody attached, which is how it differs
  // from that of a running server.
  EXPECT_EQ(kytd.segment().attached, 0);
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
  // Gives a stop request left in the old segment time to take effect, if the new server were to
  // read it as its own. Without the wait the check below could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // wait_exit(0) looks once without waiting and returns -1 while the process is running.
  EXPECT_EQ(kytd.wait_exit(0), -1) << "the new server keeps running";
  EXPECT_EQ(kytd.stop(), 0);
}

TEST(KytdSignals, TermStopsTheServerAndRemovesTheSegment) {
  // Each signal gets a fresh server, since the first one ends it. Both are sent to a server in the
  // foreground; a detached one ignores SIGINT, as a later test shows.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    Kytd kytd;
    ASSERT_TRUE(kytd.start()) << kytd.log();
    kill(kytd.pid(), signo);
    // The exit status must be 0, so the signal is caught and leads to an orderly shutdown. A
    // process killed by the signal itself would leave no shutdown line and its segment behind.
    EXPECT_EQ(kytd.wait_exit(kyt::test::kDeadlineMs), 0) << kytd.log() << kytd.output();
    EXPECT_NE(kytd.log().find("kytd will shut down"), std::string::npos);
    EXPECT_EQ(kytd.segment().creator, 0);
  }
}

// Every signal bit of a task's SigBlk but those the server handles.
bool only_handled_open(const std::string &status_text, unsigned long long handled) {
  // Reads the text of /proc/<pid>/task/<tid>/status line by line, looking for the mask of blocked
  // signals of that one thread.
  std::istringstream in(status_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // The 7 skips "SigBlk:". stoull passes over the blank that follows and reads the rest as
    // hexadecimal, which the mask is written in without a 0x.
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    // Signal s has bit s - 1 in the mask, as signals are numbered from 1: SIGTERM, 15, is 1 << 14
    // or 0x4000.
    auto bit = [](int s) { return 1ULL << (s - 1); };
    // Turned round, the mask shows the signals the thread would take. Those that are allowed to be
    // open are then cleared one group after another; a bit that is left is a signal that could
    // interrupt this thread unexpectedly.
    unsigned long long open = ~blocked;
    // SIGKILL and SIGSTOP can never be blocked, so they are open in any thread and say nothing
    // about the server.
    open &= ~(bit(SIGKILL) | bit(SIGSTOP) | handled);
    // Faults raised by an instruction are never held back (a crash must be reportable).
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) open &= ~bit(s);
    // Signals 32 and 33 belong to the C library's threads and are never blockable.
    open &= ~(bit(32) | bit(33));
    return open == 0;
  }
  // A text without a SigBlk line counts as a failure, so an empty or unexpected status text cannot
  // pass the check.
  return false;
}

// Lets a server detach, sends it the three signals it must ignore, then checks the signal mask of
// each of its threads. A process-wide signal may be delivered to any thread that does not block
// it, so one thread with an open mask would be enough to upset the server.
TEST(KytdSignals, DetachedServerIgnoresInterruptHangUpAndBrokenPipe) {
  Kytd kytd;
  ASSERT_TRUE(kytd.spawn({}));
  // Without --fg the process started here is the parent, which ends with 0 once the start has
  // succeeded. The server lives on under another pid, hence daemon_pid() below.
  EXPECT_EQ(kytd.wait_exit(kyt::test::kDeadlineMs), 0) << kytd.output() << kytd.log();
  ASSERT_TRUE(kytd.wait_log("kytd started\n")) << kytd.log();
  const pid_t daemon = kytd.daemon_pid();
  ASSERT_GT(daemon, 0);
  for (int signo : {SIGINT, SIGHUP, SIGPIPE}) kill(daemon, signo);
  // Delivery of a signal and a shutdown both take time; looking at once would find the process
  // alive even if it were about to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(daemon, 0), 0) << "still running";
  EXPECT_EQ(kytd.log().find("kytd will shut down"), std::string::npos);

  // No task leaves any signal but SIGTERM open.
  const std::string tasks = "/proc/" + std::to_string(daemon) + "/task";
  int seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(tasks)) {
    const std::string status = kyt::test::read_file(entry.path().string() + "/status");
    EXPECT_TRUE(only_handled_open(status, 1ULL << (SIGTERM - 1))) << status;
    seen++;
  }
  // Makes sure the loop has seen the server's threads. With too few entries the masks of the
  // worker threads would not have been examined at all.
  EXPECT_GT(seen, 3);
  EXPECT_TRUE(kytd.stop_detached());
  EXPECT_NE(kytd.log().find("kytd will shut down"), std::string::npos);
}

// The parent of a detached server is what a shell or an init script waits for, so it must carry
// the outcome of the start in its exit status and repeat the reason on the console, even when the
// server is killed before it can report anything itself.
TEST(KytdDetach, ParentReportsTheStart) {
  struct Case {
    const char *why;
    std::string extra;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"a good start", "", {}, 0, ""},
      {"a plug-in that cannot be loaded",
       kBadPlugin,
       {},
       1,
       "kytd: Not able to load plugin libraries, exiting.\n"},
      {"a DLR store that names nothing",
       "",
       {{"KYT_BACKEND_DLR", "nosuch"}},
       1,
       "kytd: Can't find storage profile `nosuch'\n"},
      {"the server dying while it starts",
       plugin_section("create_kill=1"),
       {},
       1,
       "Server ended during start-up (signal 9), see the log.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    KytdOptions o;
    o.extra_config = c.extra;
    o.env = c.env;
    Kytd kytd(o);
    // Written in every case for simplicity: kBadPlugin names this file, and it has to exist for
    // the start to fail at loading the plug-ins.
    kyt::test::write_file(kytd.file("bad.pl"), "");
    ASSERT_TRUE(kytd.spawn({}));
    EXPECT_EQ(kytd.wait_exit(kyt::test::kDeadlineMs), c.status) << kytd.output() << kytd.log();
    EXPECT_NE(kytd.output().find(c.out), std::string::npos) << kytd.output();
    // There are three ways out. A good start leaves a server that has to be stopped; a start that
    // failed in order must have removed its segment; the killed server, told by the word "signal"
    // in its message, had no chance to, so nothing is asked of its segment.
    if (c.status == 0) {
      EXPECT_TRUE(kytd.stop_detached());
    } else if (c.out.find("signal") == std::string::npos) {
      // A start that fails in order removes its segment (a killed one cannot).
      EXPECT_TRUE(kyt::test::eventually([&] { return kytd.segment().creator == 0; })) << kytd.log();
    }
  }
}

// What an operator sees on start, in the foreground and from the parent of a detached server: the
// version, the installation directory, where each connector listens or connects with its protocol,
// where the logs are, and "kytd started". A stop says "Server stopped." only once the process has
// ended.
TEST(KytdStart, SummaryOnTheConsoleAndStopAfterTheEnd) {
  // The same text is expected both ways, though it takes different routes: the foreground server
  // prints it itself, while for a detached one it has to come out of the parent before that ends.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "foreground");
    Kytd kytd;
    if (detached) {
      ASSERT_TRUE(kytd.spawn({}));
      ASSERT_EQ(kytd.wait_exit(kyt::test::kDeadlineMs), 0) << kytd.output() << kytd.log();
    } else {
      ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
      // The console is polled for the last line of the summary, since the whole of it is compared
      // below and a partial text would fail.
      ASSERT_TRUE(kyt::test::eventually([&] {
        return kytd.output().find("kytd started\n") != std::string::npos;
      })) << kytd.output();
    }
    const std::string out = kytd.output();
    // Built as one block so that the order of the connectors and the absence of other lines
    // between them are checked too. The two SMPP ports are those the fixture gave this
    // installation; the DORV port is fixed at 2777.
    const std::string summary =
        "installation directory: " + kytd.dir() +
        "\nsmpp-in: listening on 127.0.0.1:" + std::to_string(kytd.port("smpp-in")) +
        " (SMPP)\nsmsc-out: connecting to 127.0.0.1:" + std::to_string(kytd.port("smsc-out")) +
        " (SMPP)\ndorv: listening on 127.0.0.1:2777 (DORV)\nlogs: " + kytd.file("log") +
        "\nkytd started\n";
    EXPECT_EQ(out.rfind("kytd 8.0.10.", 0), 0u) << out;
    EXPECT_NE(out.find("\n" + summary), std::string::npos) << out;
    // The first and the last place where the text occurs are the same only if it occurs once. The
    // search above has already shown that it is there.
    EXPECT_EQ(out.find("kytd started"), out.rfind("kytd started")) << "once: " << out;
    EXPECT_EQ(kytd.log().find("so this user cannot log in"), std::string::npos)
        << "the sample's passwords fit the protocols that use them";

    // The pid is taken before the stop, as daemon_pid() is 0 once the server has ended.
    const pid_t server = detached ? kytd.daemon_pid() : kytd.pid();
    ASSERT_GT(server, 0);
    const auto stop = kytd.run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find(" ok!\nServer stopped.\n"), std::string::npos) << stop.out;
    if (detached) {
      // Neither branch waits here. That is the point: when --stop returns, the server must already
      // be gone, so that a script can start the next one straight away.
      EXPECT_EQ(kytd.daemon_pid(), 0) << "the detached server " << server << " has ended";
    } else {
      EXPECT_EQ(kytd.wait_exit(0), 0) << "the server had ended when the stop returned";
    }
  }
}

// A configuration kytd refuses is named on the console of whoever asked for it, at start and on
// reload and refresh: the file, the line, the key and the reason. The control client reads the
// configuration first and says it there; one that only the server refuses (here: the client's
// environment sets the key, so its file line is not read) comes back through the segment. The
// running server keeps its configuration.
TEST(KytdStart, RefusedConfigurationsNameFileLineKeyAndReason) {
  const struct {
    const char *why;
    std::string key;
    std::string value;
    std::string reason;
  } cases[] = {
      {"a misspelt key", "DCS_FOR_IA55", "0", "unknown keyword in this section"},
      {"a number that is none", "THROUGHPUT", "ten", "the value is not an integer"},
      {"a list file that cannot be opened", "USERS", "nosuch-users", "file "},
  };
  KytdOptions o;
  // One listening instance for the same reason as in the test of connectors added, changed and
  // removed: several would hand the accepting lock to each other while a refresh wants it.
  o.env["KYT_CONNECTOR_smpp-in__INSTANCES"] = "1";
  Kytd kytd(o);
  const std::string good = kyt::test::read_file(kytd.file("server.cfg"));
  // Finds the newline that ends the last line inside the smpp-in section, the one just before the
  // closing ">".
  const size_t end_of_in = good.find("\n>\n", good.find("CONNECTOR smpp-in <"));
  ASSERT_NE(end_of_in, std::string::npos);
  // The newlines before end_of_in number one less than the section's last line, and the bad line
  // goes in after that line, hence + 2. If the last line is 12, there are 11 newlines before and
  // the bad line is row 13.
  const int row = static_cast<int>(std::count(good.begin(), good.begin() + end_of_in, '\n')) + 2;
  const auto write_with = [&](const std::string &line) {
    std::string bad = good;
    // Inserted after the newline and before the ">", so the line still belongs to smpp-in. Each
    // call starts from the good text, so bad lines do not pile up.
    bad.insert(end_of_in + 1, line + "\n");
    kyt::test::write_file(kytd.file("server.cfg"), bad);
  };
  // "<file>: `<line as shown>': <reason>", the key first in the line as shown.
  const auto parse_failure = [&](const std::string &text, const std::string &key,
                                 const std::string &reason) {
    // The text between the key and the closing quote is left open, because the line may be shown
    // in another form than it was written. The reason is searched from the match onwards, so it
    // must belong to the same message.
    const std::string head = "Parse failed on row " + std::to_string(row) + " in file " +
                             kytd.file("server.cfg") + ": `" + key;
    const size_t at = text.find(head);
    return at != std::string::npos && text.find("': " + reason, at) != std::string::npos;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    write_with(c.key + "=" + c.value);
    // At a start there is no server to ask: the configuration is refused by the process itself,
    // with status 3 and the message on standard error.
    const auto start = kytd.run({"--fg"});
    EXPECT_EQ(start.status, 3) << start.out << start.err;
    EXPECT_TRUE(parse_failure(start.err, c.key, c.reason)) << start.err;
  }
  // The good file has to be back before the start. From here on the server runs with it, and each
  // refusal below must leave it running so.
  kyt::test::write_file(kytd.file("server.cfg"), good);
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
  for (const auto &c : cases) {
    for (const char *command : {"--reload", "--refresh"}) {
      SCOPED_TRACE(std::string(c.why) + " " + command);
      write_with(c.key + "=" + c.value);
      auto r = kytd.run({command});
      // Status 3 on standard error means that the client refused the file itself. A refusal by the
      // server, tested below, gives status 1 and is reported on standard output.
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_TRUE(parse_failure(r.err, c.key, c.reason)) << r.err;
      if (c.key == "DCS_FOR_IA55") continue;  // no environment can take an unknown key
      // The server alone reads the line.
      kytd.set_env("KYT_CONNECTOR_smpp-in__" + c.key, c.key == "USERS" ? "users" : "5");
      // The variable set for this run gives the key a valid value, so the client finds nothing
      // wrong and sends its request. The server was started without it, reads the bad line in the
      // file and refuses. The variable is removed again right after, or the client's check in the
      // next round would pass as well.
      r = kytd.run({command});
      kytd.unset_env("KYT_CONNECTOR_smpp-in__" + c.key);
      EXPECT_EQ(r.status, 1) << r.out;
      // This text has made the way through the segment: the server writes down the file, line and
      // key, and the client prints them after its own failure message.
      EXPECT_NE(r.out.find(" failed!\nServer could not apply the new configuration (result 1), "
                           "see the log.\n" +
                           kytd.file("server.cfg") + " line " + std::to_string(row) + ", key `" +
                           c.key + "': " + c.reason),
                std::string::npos)
          << r.out;
      // Connecting to the old listener shows that the refused refresh has not taken it down on its
      // way to the failure.
      EXPECT_TRUE(listening(kytd.port("smpp-in"))) << "the old configuration runs on";
    }
  }
  // A good one again: nothing more is said.
  kyt::test::write_file(kytd.file("server.cfg"), good);
  const auto r = kytd.run({"--reload"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("line "), std::string::npos) << r.out;
  EXPECT_EQ(kytd.stop(), 0);
}

// A ROUTE to a name that is no connector (nor group) is taken, but a WARNING names it at start and
// at every refresh; a route to a connector or a group is not warned about.
TEST(KytdStart, RoutesToNoConnectorAreWarnedAbout) {
  const std::string group = "CONNECTORGROUP centres <\nTYPE=LB\nCONNECTOR=smsc-out\n>\n";
  KytdOptions o;
  o.env["KYT_CONNECTOR_smpp-in__INSTANCES"] = "1";
  o.extra_config = group;
  Kytd kytd(o);
  const std::string good = kyt::test::read_file(kytd.file("server.cfg"));
  // Swaps the target of the first ROUTE=smsc-out and writes the file. The 14 is the length of that
  // text, 6 for "ROUTE=" and 8 for the name. Working from the good text each time keeps the place
  // findable after an earlier swap.
  const auto routed_to = [&](const std::string &target) {
    std::string cfg = good;
    const size_t at = cfg.find("ROUTE=smsc-out");  // smpp-in's
    cfg.replace(at, 14, "ROUTE=" + target);
    kyt::test::write_file(kytd.file("server.cfg"), cfg);
  };
  const auto warned = [&](const std::string &target) {
    return occurrences(kytd.log(),
                       "smpp-in ROUTE target `" + target + "' is no connector or connector group");
  };
  routed_to("smsc-uot");
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
  // The count goes over the whole log and grows: 1 from the start, then one more for --reload and
  // one for --refresh, which makes the 3 below. Fewer would mean a refresh that is silent, more a
  // warning given twice.
  EXPECT_EQ(warned("smsc-uot"), 1u) << kytd.log();
  for (const char *command : {"--reload", "--refresh"}) {
    EXPECT_EQ(kytd.run({command}).status, 0);
  }
  EXPECT_EQ(warned("smsc-uot"), 3u) << "again at each refresh";
  // One target is a connector and the other is a group, so both kinds of name must be looked up
  // before a warning is given.
  for (const char *target : {"smsc-out", "centres"}) {
    SCOPED_TRACE(target);
    routed_to(target);
    EXPECT_EQ(kytd.run({"--reload"}).status, 0);
    EXPECT_EQ(warned(target), 0u) << kytd.log();
  }
  // Counted without a name, so that a warning about some other target would show as well: the 3
  // are still those of smsc-uot.
  EXPECT_EQ(occurrences(kytd.log(), "is no connector or connector group"), 3u);
  EXPECT_EQ(kytd.stop(), 0);
}

TEST(KytdLog, StartLinesInOrderWithTheThreadCount) {
  struct Case {
    const char *why;
    std::string extra;
    std::map<std::string, std::string> env;
    std::string count;
  };
  // The counts build on each other. The sample needs 5 threads, and its two SMPP connectors may
  // add a reader each, which makes 7 at most. Three plug-in workers raise both ends by 3, to 8 and
  // 10. With CSM on, no reader is added, so both ends are 5 and the text names one number instead
  // of a range.
  const Case cases[] = {
      {"the sample: two SMPP connectors, each may add a reader, and the DORV server",
       "",
       {},
       "kytd will need between 5 and 7 threads"},
      {"a plug-in with three workers",
       plugin_section("") + "",
       {{"KYT_PLUGIN_slow__INSTANCES", "3"}},
       "kytd will need between 8 and 10 threads"},
      {"connectors under the state machine add no reader",
       "",
       {{"KYT_CONNECTOR_smpp-in__CSM", "1"}, {"KYT_CONNECTOR_smsc-out__CSM", "1"}},
       "kytd will need 5 threads"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    KytdOptions o;
    o.extra_config = c.extra;
    o.env = c.env;
    Kytd kytd(o);
    ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
    EXPECT_EQ(kytd.stop(), 0);
    // Read only after the stop, because the shutdown line is the last of those looked for.
    const std::string log = kytd.log();
    const size_t will_start = position(log, "kytd will start (version 8.0.10");
    const size_t count = position(log, "count_threads: " + c.count + "\n");
    const size_t started = position(log, "kytd started\n");
    const size_t shut = position(log, "kytd will shut down\n");
    ASSERT_NE(count, std::string::npos) << log;
    // A line that is missing has position npos, the largest size_t. The chain of comparisons
    // therefore fails for a missing line too, apart from the last one, which is why `shut` gets a
    // check of its own below.
    EXPECT_LT(will_start, count);
    EXPECT_LT(count, started);
    EXPECT_LT(started, shut);
    EXPECT_NE(shut, std::string::npos);
  }
}

// server.cfg and the users files hold passwords: each its group or others may read is named in a
// WARNING at the start, with its mode; those only their owner reads are not.
TEST(KytdLog, PasswordFilesOthersMayReadAreWarnedAbout) {
  // Runs twice with the same checks: `open` decides the modes and is also the expected value, so
  // the second round shows that no warning is given without cause.
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "files others may read" : "files for their owner alone");
    Kytd kytd;
    chmod(kytd.file("server.cfg").c_str(), open ? 0644 : 0600);
    chmod(kytd.file("dorv-users").c_str(), open ? 0640 : 0600);
    chmod(kytd.file("users").c_str(), 0600);
    ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
    EXPECT_EQ(kytd.stop(), 0);
    const std::string log = kytd.log();
    // The whole sentence must be there, with the path and the mode as four octal digits, for
    // instance 0640 for a file the group may read.
    const auto warned = [&](const std::string &name, const char *mode) {
      return log.find(kytd.file(name) + " is readable by its group or by others (mode " + mode +
                      ") and holds passwords\n") != std::string::npos;
    };
    EXPECT_EQ(warned("server.cfg", "0644"), open) << log;
    EXPECT_EQ(warned("dorv-users", "0640"), open) << log;
    // The slash is needed: "users is readable" would also match the warning about dorv-users. The
    // file users is 0600 in both rounds and must not be named in either.
    EXPECT_EQ(log.find("/users is readable"), std::string::npos) << log;
    EXPECT_EQ(log.find("and holds passwords") != std::string::npos, open) << log;
  }
}

// scripts/run makes its first copy of the sample (etc/) for its owner alone: server.cfg, which
// holds the centre's password, and the users files are 0600 however the checkout left them. Run
// on a copy of the script and the sample, with the build and the packages standing in.
TEST(ScriptsRun, CopiesTheSampleForItsOwnerAlone) {
  namespace fs = std::filesystem;
  kyt::test::TempDir tree;
  const fs::path root = tree.path();
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "build/run/src/server");
  fs::copy_file(fs::path(KYT_SOURCE_DIR) / "scripts/run", root / "scripts/run");
  fs::copy(fs::path(KYT_SOURCE_DIR) / "etc", root / "etc");
  // Makes the sample readable to everybody, so that the 0600 found at the end can only be the work
  // of the script and not a mode copied along.
  for (const auto &e : fs::directory_iterator(root / "etc")) chmod(e.path().c_str(), 0644);
  const std::pair<fs::path, std::string> stand_ins[] = {
      {root / "scripts/install-deps", "#!/bin/sh\nexit 0\n"},
      {root / "bin/cmake", "#!/bin/sh\nexit 0\n"},
      {root / "build/run/src/server/kytd", "#!/bin/sh\necho \"kytd $*\"\n"},
  };
  for (const auto &[path, text] : stand_ins) {
    kyt::test::write_file(path.string(), text);
    chmod(path.c_str(), 0755);
  }
  const auto r =
      kyt::test::run_process({"env", "PATH=" + (root / "bin").string() + ":" + std::getenv("PATH"),
                              "bash", (root / "scripts/run").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "kytd --fg\n");
  for (const char *name : {"server.cfg", "users", "dorv-users"}) {
    struct stat st {};
    ASSERT_EQ(stat((root / "build/run/kyt" / name).c_str(), &st), 0) << name;
    // All three files hold passwords, and all three were 0644 in the tree the script copied from.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// scripts/run --stop, --reload and --refresh talk to the running server through kytd: they
// install nothing and build nothing, and need a server built by a plain run first. A plain run
// installs only the packages of the daemon. Stand-ins record what ran.
TEST(ScriptsRun, ControlCommandsBuildNothing) {
  namespace fs = std::filesystem;
  kyt::test::TempDir tree;
  const fs::path root = tree.path();
  const std::string calls = (root / "calls").string();
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path(KYT_SOURCE_DIR) / "scripts/run", root / "scripts/run");
  fs::copy(fs::path(KYT_SOURCE_DIR) / "etc", root / "etc");
  const auto stand_in = [&](const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    kyt::test::write_file(path.string(), text);
    chmod(path.c_str(), 0755);
  };
  // Records its arguments, since a plain run must ask for the daemon's packages only, with
  // --runtime.
  stand_in(root / "scripts/install-deps", "#!/bin/sh\necho \"install-deps $*\" >>" + calls + "\n");
  // The build: cmake --build makes the server.
  stand_in(root / "bin/cmake",
           "#!/bin/sh\necho \"cmake $1\" >>" + calls +
               "\nif [ \"$1\" = --build ]; then mkdir -p build/run/src/server && printf "
               "'#!/bin/sh\\necho \"kytd $*\"\\n' >build/run/src/server/kytd && chmod 755 "
               "build/run/src/server/kytd; fi\n");
  // An empty argument means a plain run: passing "" on would give the script one empty parameter,
  // which is not the same as none.
  const auto run = [&](const std::string &arg) {
    std::vector<std::string> argv = {"env",
                                     "PATH=" + (root / "bin").string() + ":" + std::getenv("PATH"),
                                     "bash", (root / "scripts/run").string()};
    if (!arg.empty()) argv.push_back(arg);
    return kyt::test::run_process(argv);
  };
  // Reads the record and deletes it, so each check sees only the calls since the one before.
  // Removing a file that is not there is no error, which matters where nothing has been called.
  const auto called = [&] {
    const std::string text = kyt::test::read_file(calls);
    fs::remove(calls);
    return text;
  };

  // Comes before the plain run on purpose: no server has been built in this tree yet, and the
  // command has to say so instead of building one.
  auto r = run("--reload");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "run: kytd is not built yet; start it first with scripts/run\n");
  EXPECT_EQ(called(), "");

  r = run("");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("kytd --fg\n"), std::string::npos) << r.out;
  EXPECT_EQ(called(), "install-deps --runtime\ncmake -S\ncmake --build\n");

  for (const char *command : {"--stop", "--reload", "--refresh", "-refresh"}) {
    SCOPED_TRACE(command);
    r = run(command);
    EXPECT_EQ(r.status, 0) << r.err;
    // The option reaches kytd as it was typed, including -refresh with one dash: the script does
    // not rewrite it.
    EXPECT_EQ(r.out, std::string("kytd ") + command + "\n");
    EXPECT_EQ(called(), "") << "no install, no build";
  }
}

// A request can arrive while the server is still making its plug-ins. It must neither be lost nor
// cut the start short: the client waits, the server finishes its start, and only then stops or
// refreshes.
TEST(KytdControl, StopAndRefreshAskedDuringStartUpAreHonouredAfterIt) {
  KytdOptions o;
  o.env["KYT_CONNECTOR_smpp-in__INSTANCES"] = "1";
  // The delay of 2500 ms in making the plug-in keeps the start open long enough for the control
  // command to arrive in the middle of it.
  o.extra_config = plugin_section("create_delay_ms=2500");
  {
    Kytd kytd(o);
    // spawn() and not start(), as the test must go on while the server is still starting.
    ASSERT_TRUE(kytd.spawn({"--fg"}));
    // The segment exists from before the plug-ins are made.
    ASSERT_TRUE(segment_appears(kytd));
    const auto stop = kytd.run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find(" ok!\nServer stopped.\n"), std::string::npos) << stop.out;
    EXPECT_EQ(kytd.wait_exit(kyt::test::kDeadlineMs), 0);
    const std::string log = kytd.log();
    // The start is completed first, even though the stop was asked before it was.
    EXPECT_LT(position(log, "kytd started\n"), position(log, "kytd will shut down\n")) << log;
  }
  {
    Kytd kytd(o);
    ASSERT_TRUE(kytd.spawn({"--fg"}));
    ASSERT_TRUE(segment_appears(kytd));
    const auto refresh = kytd.run({"--reload"});
    EXPECT_EQ(refresh.status, 0) << refresh.out;
    EXPECT_NE(refresh.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << refresh.out;
    const std::string log = kytd.log();
    // Looks for the last refresh in the log, which is the one the client asked for; it must begin
    // after the start is done.
    EXPECT_LT(position(log, "kytd started\n"), log.rfind("server_refresh: started")) << log;
    EXPECT_EQ(kytd.stop(), 0);
  }
}

TEST(KytdRefresh, ConnectorsAddedChangedAndRemoved) {
  // One listening instance: an incoming connector's instances hand their accepting lock to each
  // other ahead of the refresh that wants it.
  KytdOptions o;
  // Set through the environment, so it holds for each server.cfg this test writes.
  o.env["KYT_CONNECTOR_smpp-in__INSTANCES"] = "1";
  Kytd kytd(o);
  ASSERT_TRUE(kytd.start()) << kytd.log();
  const std::string base = kyt::test::read_file(kytd.file("server.cfg"));
  const int extra = kyt::test::free_tcp_port();
  ASSERT_TRUE(listening(kytd.port("smpp-in")));
  // The port must be free before the connector is added, or the check after the reload would prove
  // nothing.
  EXPECT_FALSE(listening(extra));

  kyt::test::write_file(kytd.file("server.cfg"),
                        base +
                            "CONNECTOR more <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                            "ADDRESS=127.0.0.1:" +
                            std::to_string(extra) + "\n>\n");
  // The client returns only when the server has answered, so the new listener can be tried at
  // once.
  auto r = kytd.run({"--reload"});
  EXPECT_EQ(r.status, 0) << r.out << kytd.log();
  EXPECT_TRUE(listening(extra)) << "added";

  // INSTANCES 0 closes the listener.
  kyt::test::write_file(kytd.file("server.cfg"),
                        base +
                            "CONNECTOR more <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=0\n"
                            "ADDRESS=127.0.0.1:" +
                            std::to_string(extra) + "\n>\n");
  r = kytd.run({"--refresh"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(listening(extra)) << "changed";
  const std::string with_more =
      base + "CONNECTOR more <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
      std::to_string(extra) + "\n>\n";
  kyt::test::write_file(kytd.file("server.cfg"), with_more);
  r = kytd.run({"--reload"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(listening(extra)) << "changed back";

  // A configuration the server refuses keeps what runs, and the client says so.
  kyt::test::write_file(kytd.file("bad.pl"), "");
  // The file is right up to the plug-in at its end. That makes the refusal come from the server
  // and checks that the connectors in the same file are left alone.
  kyt::test::write_file(kytd.file("server.cfg"), with_more + kBadPlugin);
  r = kytd.run({"--reload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" failed!\nServer could not apply the new configuration (result 14), see "
                       "the log.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(listening(extra));

  // Removed: its listener closes. (Counting the server's threads cannot show it: the reload's
  // own threads come and go meanwhile.)
  kyt::test::write_file(kytd.file("server.cfg"), base);
  r = kytd.run({"--reload"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Polled, unlike the checks above: the reload may be answered before the removed connector has
  // closed its socket.
  EXPECT_TRUE(kyt::test::eventually([&] { return !listening(extra); })) << "removed";
  EXPECT_TRUE(listening(kytd.port("smpp-in")));
  EXPECT_EQ(kytd.stop(), 0);
}

// ---- In-process: the control clients against a segment the test plays the server of ----

class ControlClient : public ::testing::Test {
 protected:
  // The test makes the segment itself and plays the server by writing to it, so the client
  // functions can be run in this process and meet states that a real server passes through too
  // quickly.
  void SetUp() override {
    // The low 24 bits come from the pid, so test processes running side by side do not share a
    // segment: pid 0x1234 gives the key 0x4b001234. The client functions take no key and rely on
    // this global.
    shmkey = 0x4b000000 | (getpid() & 0xffffff);
    segment = static_cast<unsigned char *>(shm_create(shmkey, KYTD_SHM_SIZE, 1));
    ASSERT_NE(segment, nullptr);
    // Set for the tests only, so that a client nobody answers gives up soon; TearDown sets both
    // numbers back to 0.
    kytd_set_client_rounds(4, 50);
  }
  void TearDown() override {
    shm_destroy();
    kytd_set_client_rounds(0, 0);
    shmkey = 0;
  }
  unsigned char *segment = nullptr;
};

TEST_F(ControlClient, StopAndRefreshByTheStatusTheyFind) {
  // How the played server reacts: not at all, by removing the segment when it sees a stop, or by
  // writing a result and going back to status 1 when it sees a refresh.
  enum class Server { kNothing, kRemoves, kAnswers };
  struct Case {
    const char *why;
    int mode;  // KYTD_MODE_STOP, _REFRESH or _RELOAD
    int status;
    Server server;
    int result;  // what the server answers
    int rc;
    std::string out;
  };
  // The status is what the client finds in the segment before it asks: 0 while starting, 1 when
  // running, 2 while stopping, 3 and 4 during a refresh and a reload. Only 0 and 1 let a request
  // through; for the others the client must say why it does not ask. Note that a stop that finds
  // the server busy returns 0, but a refresh returns -1.
  const Case cases[] = {
      {"stop while stopping", KYTD_MODE_STOP, 2, Server::kNothing, 0, 0,
       "About to stop kytd server... failed!\nServer is already being stopped!\n"},
      {"stop while refreshing", KYTD_MODE_STOP, 3, Server::kNothing, 0, 0,
       " failed!\nServer is being refreshed!\n"},
      {"stop while reloading", KYTD_MODE_STOP, 4, Server::kNothing, 0, 0,
       " failed!\nServer is being refreshed!\n"},
      {"stop a server that never goes", KYTD_MODE_STOP, 1, Server::kNothing, 0, 1,
       "..... failed!\nServer could not be stopped.\n"},
      {"stop a server that goes", KYTD_MODE_STOP, 1, Server::kRemoves, 0, 0,
       " ok!\nServer stopped.\n"},
      {"stop a server still starting", KYTD_MODE_STOP, 0, Server::kRemoves, 0, 0,
       " ok!\nServer stopped.\n"},
      {"reload while stopping", KYTD_MODE_RELOAD, 2, Server::kNothing, 0, -1,
       "Sending refresh signal to server... failed!\nServer is being stopped!\n"},
      {
          "refresh applied",
          KYTD_MODE_REFRESH,
          1,
          Server::kAnswers,
          0,
          0,
          " ok!\nWaiting for refresh to complete...",
      },
      {"reload refused by the server", KYTD_MODE_RELOAD, 1, Server::kAnswers, 14, -1,
       " failed!\nServer could not apply the new configuration (result 14), see the log.\n"},
      {"refresh nobody answers", KYTD_MODE_REFRESH, 1, Server::kNothing, 0, -1,
       " failed!\nServer could not be refreshed.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    kytd_status_set(segment, c.status);
    // A value none of the rows expects, so a client that read the result before the server had
    // written it would print 99.
    segment[1] = 99;
    // The two requests differ only in the status the client writes: 3 for a refresh and 4 for a
    // reload. The played server answers just the one that fits the row.
    const int request = c.mode == KYTD_MODE_REFRESH ? 3 : 4;
    std::thread server([&] {
      if (c.server == Server::kNothing) return;
      // Looks every 10 ms, at most 100 times. The limit makes the thread end after about a second
      // even if the request never comes, so the join below cannot hang.
      for (int i = 0; i < 100; i++) {
        const int now = kytd_status_get(segment);
        if (c.server == Server::kRemoves && now == 2) {
          // The way a stopping server goes: the key no longer finds the segment.
          shmctl(shmget(shmkey, 0, 0), IPC_RMID, nullptr);
          return;
        }
        if (c.server == Server::kAnswers && now == request) {
          // The result goes in before the status. The client takes the change of status as the
          // answer and reads the result then; the other way round it could still find the 99.
          segment[1] = static_cast<unsigned char>(c.result);
          kytd_status_set(segment, 1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    testing::internal::CaptureStdout();
    const int rc = c.mode == KYTD_MODE_STOP ? kytd_signal_stop()
                                            : kytd_signal_refresh(c.mode == KYTD_MODE_REFRESH);
    const std::string out = testing::internal::GetCapturedStdout();
    // Joined before the segment is touched again, as the thread may still be reading it.
    server.join();
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.rc == 0 && c.mode == KYTD_MODE_REFRESH) {
      EXPECT_NE(out.find(" ok!\nServer refreshed.\n"), std::string::npos) << out;
    }
    // The removed segment stays mapped here until it is detached, but the key no longer leads to
    // it. The next row needs one that the client can find, so a new one is made under the same
    // key.
    if (c.server == Server::kRemoves) {
      shm_detach(segment);
      segment = static_cast<unsigned char *>(shm_create(shmkey, KYTD_SHM_SIZE, 1));
      ASSERT_NE(segment, nullptr);
    }
  }
}

// ---- In-process: the choice of a store's back-end ----

class BackendChoice : public ::testing::Test {
 protected:
  // Gives the settings code a directory of its own through KYTDIR, where load() puts server.cfg.
  // The variable has to be set before a configuration is read, and the services must be
  // initialised before a test creates any.
  void SetUp() override {
    setenv("KYTDIR", dir.path().c_str(), 1);
    // A refresh reopens stores: their files go to the test's directory.
    spooldir = strdup(dir.path().c_str());
    dynconf3_init();
    services_init();
  }
  void TearDown() override {
    // Still set only if the test kept the store. A test that hands it to dynconf3_use() sets
    // `conf` to null, so that it is not discarded a second time here.
    if (conf) dynconf3_discard(conf);
    services_cleanup();
    dynconf3_destroy();
    free(spooldir);
    spooldir = nullptr;
    unsetenv("KYTDIR");
  }
  // Writes the text as server.cfg and reads it into a new store, which the fixture owns until a
  // test gives it away. An earlier store is discarded first, so load() can be called once per row.
  bool load(const std::string &text) {
    kyt::test::write_file(dir.file("server.cfg"), text);
    if (conf) dynconf3_discard(conf);
    conf = dynconf3_new();
    return conf != nullptr;
  }
  kyt::test::TempDir dir;
  dynconf3_t *conf = nullptr;
};

// kyt_backend_set() reports its choice by calling back. These two functions note what they were
// given, in variables the test resets before each row.
backend_t installed = BACKEND_NONE;
void install(backend_t b) { installed = b; }
struct service_s *installed_service = nullptr;
void install_service(struct service_s *s) { installed_service = s; }

TEST_F(BackendChoice, KeysFallBackToBackendThenTheDefault) {
  struct Case {
    const char *why;
    std::string config;
    int key;
    backend_t def;
    bool services;  // the store takes a service
    int rc;
    backend_t backend;
    std::string out;
  };
  // Each row shows one step of the search. With BACKEND=LEVELDB and BACKEND_DLR=TC the delivery
  // reports get TC, as the store's own key comes first; without such a key BACKEND decides, and
  // with neither the default passed in. A name that is no built-in back-end must be a service or a
  // profile, and a service is taken only by a store that supports it.
  const Case cases[] = {
      {"nothing configured: the default", "", CONF_BACKEND_SCTS, BACKEND_TC, false, 0, BACKEND_TC,
       ""},
      {"the general BACKEND", "BACKEND=LEVELDB\n", CONF_BACKEND_SCTS, BACKEND_TC, false, 0,
       BACKEND_LEVELDB, ""},
      {"the key before BACKEND", "BACKEND=LEVELDB\nBACKEND_DLR=TC\n", CONF_BACKEND_DLR,
       BACKEND_LEVELDB, false, 0, BACKEND_TC, ""},
      {"FILE is Tokyo Cabinet", "BACKEND_QEINFO=FILE\n", CONF_BACKEND_QEINFO, BACKEND_LEVELDB,
       false, 0, BACKEND_TC, ""},
      {"names are exact: leveldb is a profile or service name", "BACKEND_SAT=leveldb\n",
       CONF_BACKEND_SAT, BACKEND_TC, false, -1, BACKEND_NONE,
       "kytd: Can't find storage profile `leveldb'\n"},
      {"a service for the queue entries", "BACKEND_QE=remote\n", CONF_BACKEND_QE, BACKEND_LEVELDB,
       true, 0, BACKEND_SERVICE, ""},
      {"a service for a store that takes none", "BACKEND_DLR=remote\n", CONF_BACKEND_DLR,
       BACKEND_LEVELDB, false, -1, BACKEND_NONE,
       "kytd: BACKEND " + std::to_string(CONF_BACKEND_DLR) + " does not support services\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // A service "remote" exists beside every case's settings.
    ASSERT_TRUE(load(c.config + "SERVICE remote <\nURL=http://127.0.0.1:9/\n>\n"));
    // The service has to exist before the choice is made, or the name remote would be looked for
    // in vain.
    services_create_all(conf);
    // Set back so that the choice of the row before cannot pass for this one. The rows that fail
    // expect BACKEND_NONE to be left, which shows that nothing was installed.
    installed = BACKEND_NONE;
    installed_service = nullptr;
    testing::internal::CaptureStdout();
    // A null service callback tells kyt_backend_set() that this store takes no service, which
    // leads to the "does not support services" message.
    const int rc =
        kyt_backend_set(conf, c.key, c.def, c.services ? install_service : nullptr, install);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    if (c.backend == BACKEND_SERVICE) {
      EXPECT_NE(installed_service, nullptr);
    } else {
      EXPECT_EQ(installed, c.backend);
    }
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
}

// ---- In-process: the housekeeping pass and the refresh lock ----

TEST_F(BackendChoice, ExpirySweepsRunEveryIntervalPasses) {
  kytd_set_pass_ms(1);
  // The numbers are interval, passes and expected sweeps. With an interval of 5, ten passes bring
  // 2 sweeps; an interval of 0 acts like 1 and sweeps on each pass, 4 out of 4.
  for (const auto &[interval, passes, sweeps] : {std::tuple{5, 10, 2}, {0, 4, 4}, {1, 3, 3}}) {
    SCOPED_TRACE(interval);
    ASSERT_TRUE(load("EXPIRE_INTERVAL=" + std::to_string(interval) + "\n"));
    // The store becomes the active one and is no longer the fixture's to discard, so the pointer
    // is cleared right after.
    dynconf3_use(conf);
    conf = nullptr;
    // Start from a sweep just run.
    while (kytd_expire_counter() != 0) ASSERT_EQ(do_things(), 0);
    // The count of sweeps runs on from row to row, so the difference is compared and not the
    // total.
    const long before = kytd_sweeps_run();
    for (int i = 0; i < passes; i++) ASSERT_EQ(do_things(), 0);
    EXPECT_EQ(kytd_sweeps_run() - before, sweeps);
  }
  // Leaves no active store behind before TearDown takes the settings down.
  dynconf3_use(nullptr);
  kytd_set_pass_ms(0);
}

// A refresh whose pause does not take every instance (one whose thread never answers it) is
// answered 17 and applies nothing: the settings and the active store stay those of before.
TEST_F(BackendChoice, AnIncompletePauseAppliesNothing) {
  ASSERT_TRUE(load("SERVERNAME=first\n"));
  dynconf3_use(conf);
  conf = nullptr;
  kytd_set_pass_ms(1);
  // The first refresh must succeed, while no connector exists yet: it applies the name first,
  // which the checks further down expect to find unchanged.
  ASSERT_EQ(kytd_refresh(0, nullptr), 0);
  connector_init();
  connector_t *stuck = connector_create("stuck");
  connector_add(stuck);
  connector_createchild(stuck);  // an instance without a thread: it never pauses
  // Shortens the waits for the pause, so the refresh gives up on the stuck instance soon. They are
  // reset at the end, as they would hold for later tests too.
  const connector_timing_t quick = {3, 10, 3, 10, 10};
  connector_set_timing(&quick);
  kyt::test::write_file(dir.file("server.cfg"), "SERVERNAME=second\n");
  EXPECT_EQ(kytd_refresh(0, nullptr), 17);
  char name[64];
  // Asks for the name as the running server has applied it. The store is asked separately below,
  // since a refresh that stopped half way could have changed one without the other.
  kytd_servername(name, sizeof name);
  EXPECT_STREQ(name, "first") << "the new settings are not applied";
  vbuf_t *active = nullptr;
  // A null store means the active one.
  dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &active);
  EXPECT_EQ(kyt::view(active), "first") << "the new store is not made active";
  vbuf_destroy(active);
  EXPECT_EQ(connector_getflags(stuck, 1) & CONNECTOR_FLAG2_REMOVED, 0)
      << "its connector, which the new configuration lacks, stays";
  connectors_clear();
  connector_set_timing(nullptr);
  dynconf3_use(nullptr);
  kytd_set_pass_ms(0);
}

// A refresh reads the SERVICE sections again: a new one is created, a known one keeps its object
// and takes the new URL and INSTANCES.
TEST_F(BackendChoice, ARefreshCreatesAndUpdatesServices) {
  ASSERT_TRUE(load("SERVERNAME=first\n"));
  dynconf3_use(conf);
  conf = nullptr;
  kytd_set_pass_ms(1);
  kyt::test::write_file(dir.file("server.cfg"), "SERVICE store <\nURL=http://127.0.0.1:9/a\n>\n");
  ASSERT_EQ(kytd_refresh(0, nullptr), 0);
  // Kept to compare after the second refresh: whoever holds a pointer to the service must still
  // have the right object after its settings change.
  service_t *s = service_find("store");
  ASSERT_NE(s, nullptr);
  // Without INSTANCES in the section the service has one instance.
  EXPECT_EQ(s->instances->maxsize, 1);
  kyt::test::write_file(dir.file("server.cfg"),
                        "SERVICE store <\nURL=http://127.0.0.1:9/b\nINSTANCES=3\n>\n");
  ASSERT_EQ(kytd_refresh(0, nullptr), 0);
  EXPECT_EQ(service_find("store"), s);
  EXPECT_EQ(s->instances->maxsize, 3);
  void *url = nullptr;
  // The URL can be replaced by a refresh, so it is reached through a counted reference: it stays
  // valid while the reference is held, and is released after the path has been read.
  refobj_t *ref = refcounter_get(s->url, &url);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(kyt::view(&static_cast<url_t *>(url)->path), "/b");
  refobj_release(ref);
  dynconf3_use(nullptr);
  kytd_set_pass_ms(0);
}

// Two threads refresh three times each, with a different first argument, while a third runs
// housekeeping passes and a fourth reads the server name. The refreshes must queue up and all
// succeed, and the reader must not see a name that is half written.
TEST_F(BackendChoice, RefreshesFromSeveralThreadsTakeTurns) {
  ASSERT_TRUE(load("SERVERNAME=first\n"));
  dynconf3_use(conf);
  conf = nullptr;
  kytd_set_pass_ms(1);
  // Atomic because both refreshing threads add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; i++) {
        if (kytd_refresh(t, nullptr) != 0) failures++;
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 5; i++) do_things();
  });
  threads.emplace_back([] {
    char name[64];
    for (int i = 0; i < 200; i++) {
      kytd_servername(name, sizeof name);
      // The value before any refresh, or the configured one: never a torn one.
      const std::string seen = name;
      // KYT is what the name is before a refresh has applied the configured one. The first refresh
      // may come before or after a given read, so either value is right.
      EXPECT_TRUE(seen == "KYT" || seen == "first") << seen;
    }
  });
  // All threads have to be done before the failures are counted and the active store is taken
  // away, since they use it.
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  char name[64];
  kytd_servername(name, sizeof name);
  EXPECT_STREQ(name, "first");
  dynconf3_use(nullptr);
  kytd_set_pass_ms(0);
}

}  // namespace
