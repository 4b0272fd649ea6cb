/*
 * Turns argv into a Settings object and decides whether the run goes on. scan_options lets getopt
 * store each option, then fills in the server defaults, and last checks the required settings,
 * since some depend on others. Text settings are bare pointers, so argv must outlive the Settings;
 * when a text option is repeated, the last one wins.
 */
#include "options.h"

#include <unistd.h>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "log.h"
#include "version.h"

namespace veskclient {

namespace {

constexpr const char* kExampleHost = "hub.example.net";
constexpr const char* kExampleAddress = "192.0.2.10";
constexpr const char* kDefaultPort = "4295";

bool is_any_of(const char* word, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strcmp(word, w) == 0) return true;
  return false;
}

/// Sets *type from a -d word; false when the word names no link.
bool parse_device_type(const char* word, DeviceTypes* type) {
  // In lower case the first letter alone decides, so 'u' and 'usb' both give USBHID; the word
  // lists matter for the capitalised 'Arduino' and 'USB'. An empty word matches nothing.
  if (word[0] == 'a' || is_any_of(word, {"arduino", "Arduino"})) {
    *type = Arduino;
  } else if (word[0] == 'u' || is_any_of(word, {"usb", "usbhid", "USB"})) {
    *type = USBHID;
  } else if (word[0] == 'd' || is_any_of(word, {"direct", "directUSB"})) {
    *type = DirectUSB;
  } else {
    // *type keeps its value here: Arduino, unless an earlier -d changed it.
    return false;
  }
  return true;
}

// Adds a hint on the rejected letter, after the line that scan_options has already written.
void option_diagnostic(int letter) {
  switch (letter) {
    case 'c': logerr("Option -%c requires a /dev/tty... serial port argument\n", letter); break;
    case 'p': logerr("Option -%c requires a server port number (eg, 1337)\n", letter); break;
    case 's':
      logerr("Option -%c requires a server hostname or IP (eg, %s or %s)\n", letter,
             kExampleAddress, kExampleHost);
      break;
    default: {
      // getopt hands the byte over as a plain char: negative from 0x80 up
      // where char is signed.
      const unsigned char byte = static_cast<unsigned char>(letter);
      // isprint is defined only for unsigned char values and EOF. A byte 0xE9 may arrive as -23;
      // the cast makes it 233, and it is shown as \xe9.
      if (isprint(byte))
        logerr("Unknown option `-%c'.\n", byte);
      else
        logerr("Unknown character `\\x%x'.\n", static_cast<unsigned>(byte));
    }
  }
}

}  // namespace

void print_usage() {
  logout("Vesk Client v2.0\n");
  logout("Vesk: TI graphing calculators on a network\n");
  logout("Bridges a local calculator network to a virtual hub\n");
  logout("Written by the Vesk developers\n");
  logout("\n");
  logout(
      "Syntax: %s -n <hub_name> -l <local_name> -c <COMport> -s <server_hostname> "
      "-p <server_port> [-v] [-h]\n",
      "veskclient");
  logout("-h                   Print this help message\n");
  logout("-n <hub_name>        Name of virtual hub to connect to on server\n");
  logout("-l <local_name>      Name for local endpoint connected to virtual hub\n");
  logout(
      "-d <device_type>     Must be 'a'/'arduino', 'u'/'usb'/usbhid', or 'd'/'direct'. "
      "Default is 'arduino'\n");
  logout("-c <COMport>         Serial port for Ondrel2.2 connection, eg COM3\n");
  logout("-s <server_hostname> eg. %s or %s\n", kExampleHost, kExampleAddress);
  logout("-p <server_port>     eg. 4295\n");
  logout("-r                   DO NOT retry USB connection on startup or disconnect\n");
  logout("\n");
}

int scan_options(int argc, char** argv, Settings* s) {
  optind = 0;  // a full restart of the scanner, so that it may run again
  // getopt's own complaint is written here, in its words, so that it is
  // filed as an error like the lines that follow it.
  opterr = 0;
  // A colon marks an option that takes an argument: -n needs a word, -v does not. The error branch
  // below searches the same string.
  const char* const letters = "n:l:s:p:c:d:vhr";
  int opt;
  while ((opt = getopt(argc, argv, letters)) != -1) {
    switch (opt) {
      case 'n': s->hubname = optarg; break;
      case 'l': s->localname = optarg; break;
      case 's': s->server_hostname = optarg; break;
      case 'p': s->server_port = optarg; break;
      case 'c': s->comport = optarg; break;
      case 'd':
        if (!parse_device_type(optarg, &s->devicetype))
          logerr("Option -%c requires a, u, d, arduino, usb, or direct\n", 'd');
        break;
      case 'v': s->verbose = 1; break;
      case 'r': s->persist = 0; break;
      // Ends at once: options after -h are not scanned and required settings are not checked.
      case 'h': print_usage(); return 0;
      default:
        // getopt returns '?' both for an unknown letter and for a missing argument; finding optopt
        // in `letters` tells them apart. ':' and 0 are ruled out first because strchr would find
        // both, 0 as the string's terminator.
        if (optopt != ':' && optopt != 0 && strchr(letters, optopt))
          logerr("%s: option requires an argument -- '%c'\n", argv[0], optopt);
        else
          logerr("%s: invalid option -- '%c'\n", argv[0], optopt);
        option_diagnostic(optopt);
        return 1;
    }
  }

  if (!s->server_hostname) {
    s->server_hostname = VESK_DEFAULT_HUB_HOST;
    logout("Info: Using default server host %s\n", s->server_hostname);
  }
  if (!s->server_port) {
    s->server_port = kDefaultPort;
    logout("Info: Using default port %s\n", s->server_port);
  }
  // Both names are tested before the return, so one run reports both when both are missing.
  if (!s->hubname || !s->localname) {
    if (!s->hubname) logerr("Error: Must specify the name of the virtual hub (-n)\n");
    if (!s->localname) logerr("Error: Must specify the name of the local client (-l)\n");
    print_usage();
    return 255;
  }
  // Has to wait until the scan is over, because -d may come after the point where -c was expected.
  if (!s->comport && s->devicetype == Arduino) {
    logerr("Error: Must specify COM/serial port (-c)\n");
    print_usage();
    return 255;
  }
  // The limit holds for the sum: 200 and 53 characters pass, 200 and 54 do not. strlen needs the
  // null check above.
  size_t names = strlen(s->hubname) + strlen(s->localname);
  if (names > MAX_NAMES_LENGTH) {
    logerr("Error: Hub and local names have %zu characters together; the hub takes at most %d\n",
           names, MAX_NAMES_LENGTH);
    return 255;
  }
  return -1;
}

}  // namespace veskclient
