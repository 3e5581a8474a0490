// A stand-in for orvane-server in the supervisor's process tests. It is started the way the
// supervisor starts the server ("--config FILE") and follows the script in that file, one
// command a line, then reads standard input:
//   out TEXT / err TEXT   print TEXT and a line feed to standard output / standard error
//   raw TEXT              print TEXT alone (no line feed) to standard output
//   listening VERSION     print a stamped listening line like the server's
//   where                 print "cwd: FOLDER" and "args: ARG|ARG|..."
//   ignore-quit           a "quit" line is ignored (and the end of input is waited out)
//   quit-exit CODE        the exit code after "quit" (default 0)
//   exit CODE             end now with CODE
// TEXT may hold \r, \n, \t, \\ and \xHH. After the script every input line other than "quit"
// is echoed as "got: LINE".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'r')
      out.push_back('\r');
    else if (c == 'n')
      out.push_back('\n');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

void put(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config") config = argv[i + 1];
  }
  bool ignore_quit = false;
  int quit_exit = 0;
  std::ifstream script(config);
  std::string line;
  while (std::getline(script, line)) {
    const std::size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string text = blank == std::string::npos ? std::string() : unescape(line.substr(blank + 1));
    if (command == "out")
      put(stdout, text + "\n");
    else if (command == "err")
      put(stderr, text + "\n");
    else if (command == "raw")
      put(stdout, text);
    else if (command == "listening")
      put(stdout, "[    0.002] orvane-server " + text + " listening on udp 127.0.0.1:1 (proto 7, max 16 players)\n");
    else if (command == "where") {
      std::string args;
      for (int i = 0; i < argc; ++i) args += (i ? "|" : "") + std::string(argv[i]);
      put(stdout, "cwd: " + std::filesystem::current_path().string() + "\n" + "args: " + args + "\n");
    } else if (command == "ignore-quit")
      ignore_quit = true;
    else if (command == "quit-exit")
      quit_exit = std::atoi(text.c_str());
    else if (command == "exit")
      return std::atoi(text.c_str());
  }
  while (std::getline(std::cin, line)) {
    if (line == "quit") {
      if (!ignore_quit) return quit_exit;
      continue;
    }
    put(stdout, "got: " + line + "\n");
  }
  if (ignore_quit) {
    for (;;) ::pause();
  }
  return 0;
}
