#include "agent/entry.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/run_state.h"
#include "agent/commands.h"
#include "agent/settings.h"
#include "agent/inventory/disks.h"
#include "agent/inventory/disk_list.h"
#include "agent/inventory/volume_list.h"
#include "agent/snapshot/module_install.h"
#include "agent/ledger/store.h"
#include "agent/support/process_end.h"
#include "agent/support/slog.h"
#include "bf_version.h"
#include "agent/support/system.h"
#include "agent/transfer.h"
#include "proto/wire_constants.h"

namespace {

// What a command needs of the disk inventory before it runs.
enum inventory_use_t {
  kNoInventory,          // runs before the inventory is taken
  kInventory,            // the inventory's console messages go to standard output
  kInventoryQuiet,       // standard output is read by a program (the manifest is piped
                         // to the server's verify): the messages go to standard error
};

struct command_t {
  const char* word;
  int (*run)();                           // a command without arguments, or
  int (*run_with_args)(int argc, char** argv);  // one that reads the words after it
  inventory_use_t inventory;
};

// Tested in this order; "check" runs before the disk inventory is taken.
const command_t kCommands[] = {
    {"check", check_func, nullptr, kNoInventory},
    {"env_check", env_check_func, nullptr, kInventory},
    {"begin_session", begin_session_func, nullptr, kInventory},
    {"end_session", end_session_func, nullptr, kInventory},
    {"query", query_func, nullptr, kInventory},
    {"sentbytes", sentbytes_func, nullptr, kInventory},
    {"query_disk_size", query_disk_func, nullptr, kInventory},
    {"query_disk_total_bytes", query_disk_total_bytes_func, nullptr, kInventory},
    {"manifest", manifest_func, nullptr, kInventoryQuiet},
    {"forget", nullptr, forget_func, kInventory},
};

const command_t* find_command(const char* word) {
  for (const command_t& c : kCommands)
    if (strcmp(word, c.word) == 0) return &c;
  return nullptr;
}

void take_disk_inventory(inventory_use_t use) {
  if (use == kNoInventory) return;
  if (use == kInventory) {
    query_disks(g_disks);
    return;
  }
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  query_disks(g_disks);
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
}

bool is_ipv6_text(const char* addr) { return strchr(addr, ':') != nullptr; }

// A host name or a typo would otherwise leave the unspecified address of the
// family, and the connections would go to this machine.
void exit_unless_literal_address(const char* addr) {
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
  int rc = is_ipv6_text(addr) ? uv_ip6_addr(addr, bf_proto::kServerPort, &v6)
                              : uv_ip4_addr(addr, bf_proto::kServerPort, &v4);
  if (rc == 0) return;
  log_info("not a server address or command: %s", addr);
  fprintf(stderr,
          "blockferry: \"%s\" is neither a command nor a literal IPv4 or IPv6 server address\n",
          addr);
  end_process(1, "the argument is neither a command nor a server address");
}

void set_up_transfer(int argc, char** argv) {
  exit_unless_literal_address(argv[1]);

  log_info("a new instance launched.");
  log_info("snap_assert_or_install begin");
  snap_assert_or_install();
  log_info("snap_assert_or_install end");

  query_volumes(g_disks, g_volumes);
  for (const volume_info_t* v : g_volumes)
    log_info("VerboseInfo: Volumes(on disk: %d) %s, %lld, %lld\n", v->device_index, v->name,
             static_cast<long long>(v->offset), static_cast<long long>(v->size));

  remote_server_ip = argv[1];
  loop = uv_default_loop();
  set_server_address(argv[1]);  // checked above
  remote_ip = remote_server_ip;

  if (wants_incremental(argc, argv)) {
    printf("incremental mode\n");
    log_info("incremental mode");
    incremental_mode = 1;
  }
}

}  // namespace

int set_server_address(const char* addr) {
  if (is_ipv6_text(addr)) {
    log_info("use IPv6");
    dest_ptr = reinterpret_cast<const struct sockaddr*>(&dest6);
    return uv_ip6_addr(addr, bf_proto::kServerPort, &dest6);
  }
  log_info("use IPv4");
  dest_ptr = reinterpret_cast<const struct sockaddr*>(&dest4);
  return uv_ip4_addr(addr, bf_proto::kServerPort, &dest4);
}

int wants_incremental(int argc, char** argv) {
  return argc == 3 && strcmp(argv[2], "incremental") == 0 ? 1 : 0;
}

void parse_args(int argc, char** argv) {
  if (argc < 2) {
    printf("need a ip or command\n");
    end_process(0, "no argument");
  }
  const command_t* c = find_command(argv[1]);
  take_disk_inventory(c != nullptr ? c->inventory : kInventory);
  if (c != nullptr)
    end_process(c->run != nullptr ? c->run() : c->run_with_args(argc, argv), "one-shot command done");

  set_up_transfer(argc, argv);
}

namespace {

const char kUsage[] =
    "usage: blockferry <server-ip> [incremental]   replicate every disk to the server\n"
    "       blockferry <command>                   one-shot command:\n"
    "         check | env_check | begin_session | end_session | query | sentbytes |\n"
    "         query_disk_size | query_disk_total_bytes | manifest | forget FILE|-\n"
    "       blockferry --version | --help\n"
    "The ledger (data.db) and the settings (user.json) live beside the executable;\n"
    "the log (YYYYMMDD.log) is written in the working directory.\n";

// --version and --help answer before anything else: they must work for any
// user in any directory, without a log, a ledger or the disk inventory.
bool answered_informational(int argc, char** argv) {
  if (argc != 2) return false;
  if (strcmp(argv[1], "--version") == 0) {
    printf("blockferry %s\n", BF_VERSION);
    return true;
  }
  if (strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return true;
  }
  return false;
}

}  // namespace

int agent_main(int argc, char** argv) {
  if (answered_informational(argc, argv)) return 0;
  signal(SIGHUP, SIG_IGN);  // a closed terminal must not stop a transfer
  if (init_logger(".", 2) != 1) {
    printf("init logger failed\n");
    return 1;
  }

  char exe_dir[4096];
  if (get_exe_path(exe_dir) != 0) {
    // Without it neither user.json nor data.db can be found.
    const char* why = strerror(errno);
    log_info("get_exe_path failed: %s", why);
    fprintf(stderr, "blockferry: cannot find the executable's directory (/proc/self/exe): %s\n",
            why);
    return 1;
  }
  readStrJson((std::string(exe_dir) + "/user.json").c_str());
  ensure_database(exe_dir);

  parse_args(argc, argv);
  return start_transfer();
}
