// SPDX-License-Identifier: MIT
// A program of the model checker: runs library calls one at a time as the
// scheduler hands them over the shim's gate descriptors, and answers each
// with its result, its error kind and what the in-memory copies then hold.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lensunit_eeprom.h"

namespace {

// Both stay -1 until main parses them from LENSUNIT_SHIM_GATE.
int gate_in = -1;
int gate_out = -1;
std::string last_line;

// Each message replaces the one before, so an operation that prints several lines reports only the
// last.
void remember_line(int, const char *line, void *) { last_line = line; }

// The line goes out in a single write. A short write counts as failure, and main then exits with
// 1.
bool send(const std::string &text) {
    std::string line = text + "\n";
    return ::write(gate_out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Reading one byte at a time never takes bytes past the newline, so the next command stays in the
// descriptor. End of input or an error returns false and drops an unfinished line.
bool receive(std::string &line) {
    line.clear();
    char c = 0;
    for (;;) {
        ssize_t n = ::read(gate_in, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // Runs of spaces yield no empty words, so "set  site_id" gives two words. An empty value
        // can therefore only be sent by leaving the last argument out.
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A null pointer becomes ~ and an empty string becomes two quotes, so the scheduler can tell unset
// from empty and no key is left without a value.
std::string text_or_unset(const char *text) { return text ? (*text ? text : "\"\"") : "~"; }

// What the in-memory copies hold, as key=value words.
std::string copies() {
    std::string out = "serialnumber=" + text_or_unset(lensunit_eeprom_get_serialnumber());
    out += " site_id=" + text_or_unset(lensunit_eeprom_get_site_id());
    out += " calib_temp=" + std::to_string(lensunit_eeprom_get_calib_temp());
    out += " focus_offset=" + std::to_string(lensunit_eeprom_get_focus_offset());
    out += " version=" + std::to_string(lensunit_eeprom_get_version());
    out += " dpc=" + text_or_unset(lensunit_eeprom_get_dpc_checksum());
    out += " acc-cal=" + text_or_unset(lensunit_eeprom_get_acc_cal_checksum());
    out += " misc=" + text_or_unset(lensunit_eeprom_get_misc_checksum());
    return out;
}

// Any name other than dpc and acc-cal selects the misc block.
int block_kind(const std::string &name) {
    return name == "dpc" ? BLOCK_DPC : name == "acc-cal" ? BLOCK_ACC_CAL : BLOCK_MISC;
}

// Returns -2 when the file cannot be opened, before any library call is made. Otherwise the
// library's result is passed on and the file is closed whether the call worked or not.
int with_file(const std::string &path, int (*call)(int, FILE *), int kind) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return -2;
    int rc = call(kind, file);
    std::fclose(file);
    return rc;
}

// Importing has one setter for each block, while replacing takes the kind as an argument. The
// wrappers give import, replace and restore the one signature with_file expects.
int import_block(int kind, FILE *file) {
    if (kind == BLOCK_DPC) return lensunit_eeprom_set_dpc_data(file);
    if (kind == BLOCK_ACC_CAL) return lensunit_eeprom_set_acc_cal_data(file);
    return lensunit_eeprom_set_misc_data(file);
}
int replace_block(int kind, FILE *file) { return lensunit_eeprom_replace_block(kind, file); }
// The kind is ignored, since a restore covers the whole image; run passes 0 for it.
int restore_image(int, FILE *file) { return lensunit_eeprom_restore_image(file); }

int set_field(const std::string &name, const std::string &value) {
    if (name == "serialnumber") return lensunit_eeprom_set_serialnumber(value.c_str());
    if (name == "site_id") return lensunit_eeprom_set_site_id(value.c_str());
    // Text that does not start with a number becomes 0.
    int16_t number = static_cast<int16_t>(std::atoi(value.c_str()));
    if (name == "calib_temp") return lensunit_eeprom_set_calib_temp(number);
    if (name == "focus_offset") return lensunit_eeprom_set_focus_offset(number);
    return -2;
}

// A child forked without exec that calls in and exits; the parent waits
// for it, which is safe while the parent holds the lock only because the
// child's calls never wait for it.
int fork_child() {
    pid_t child = ::fork();
    if (child < 0) return -1;
    // The child leaves through _exit, so it runs no exit handlers and does not flush stdio buffers
    // inherited from the parent, which could otherwise be written twice.
    if (child == 0) {
        lensunit_eeprom_unlock();
        lensunit_eeprom_free();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal may interrupt the wait, which is then repeated. Any other error gives up with
        // -1.
        if (errno != EINTR) return -1;
    }
    // Only a normal exit with status 0 counts as success; a child killed by a signal gives -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// op must hold at least the operation's name; main ends the program on an empty line before
// getting here.
int run(const std::vector<std::string> &op) {
    const std::string &name = op[0];
    // A missing argument reads as an empty string, so "set site_id" sets an empty text, and
    // number() turns it into 0.
    auto arg = [&](std::size_t i) { return i < op.size() ? op[i] : std::string(); };
    // Base 0 accepts hexadecimal as well as decimal: "0x20000" gives 131072 and "2048" gives 2048.
    auto number = [&](std::size_t i) { return static_cast<int>(std::strtol(arg(i).c_str(), nullptr, 0)); };
    if (name == "init") return lensunit_eeprom_init(static_cast<uint32_t>(number(1)), 2);
    if (name == "init_ro") return lensunit_eeprom_init_read_only(static_cast<uint32_t>(number(1)), 2);
    if (name == "set") return set_field(arg(1), arg(2));
    if (name == "unset") return lensunit_eeprom_unset_field(arg(1).c_str());
    if (name == "import") return with_file(arg(2), import_block, block_kind(arg(1)));
    if (name == "replace") return with_file(arg(2), replace_block, block_kind(arg(1)));
    if (name == "remove") return lensunit_eeprom_remove_block(block_kind(arg(1)));
    if (name == "restore") return with_file(arg(1), restore_image, 0);
    if (name == "store") return lensunit_eeprom_store();
    if (name == "format") return lensunit_eeprom_format();
    if (name == "erase") return lensunit_eeprom_erase();
    if (name == "begin") return lensunit_eeprom_transaction_begin();
    if (name == "end") return lensunit_eeprom_transaction_end();
    if (name == "abort") return lensunit_eeprom_transaction_abort();
    if (name == "commit") return lensunit_eeprom_commit(2, static_cast<uint32_t>(number(1)), nullptr);
    if (name == "writeback") return lensunit_eeprom_writeback(2);
    if (name == "discard") return lensunit_eeprom_discard(2);
    if (name == "discard_forced") return lensunit_eeprom_discard_forced(2);
    if (name == "lock") return lensunit_eeprom_lock(2, number(1));
    if (name == "unlock") return lensunit_eeprom_unlock();
    if (name == "timeout") {
        lensunit_eeprom_set_lock_timeout(number(1));
        return 0;
    }
    // Nothing needs doing, because main adds the in-memory copies to every answer.
    if (name == "read") return 0;
    if (name == "fork") return fork_child();
    // An unknown operation gives the same -2 as an unknown field or a file that cannot be opened.
    return -2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *gate = std::getenv("LENSUNIT_SHIM_GATE");
    if (argc < 2 || gate == nullptr || std::sscanf(gate, "%d,%d", &gate_in, &gate_out) != 2) {
        std::fprintf(stderr, "usage: LENSUNIT_SHIM_GATE=IN,OUT model_driver ROOT\n");
        return 2;
    }
    // The root is set before the first command is accepted, so each operation works on the tree
    // named on the command line.
    if (lensunit_eeprom_set_root(argv[1]) != 0) return 2;
    lensunit_eeprom_set_message_handler(remember_line, nullptr);
    std::string line;
    // The scheduler gets this line once the setup is done, before the first command is read.
    if (!send("ready -")) return 1;
    while (receive(line)) {
        std::vector<std::string> op = words(line);
        if (op.empty() || op[0] == "exit") return 0;
        // Clearing here keeps a message from an earlier operation out of this answer.
        last_line.clear();
        int rc = run(op);
        // The error kind is asked for only after a negative result; otherwise 0 is sent, so an
        // older error does not show up beside a success.
        int error = rc < 0 ? lensunit_eeprom_last_error() : 0;
        // Copied before copies() calls the getters, so a message from one of them could not
        // replace the operation's own.
        std::string message = last_line;
        // A newline would end the answer early, and the bar marks where the message starts, so
        // both become spaces.
        for (char &c : message)
            if (c == '\n' || c == '|') c = ' ';
        // A successful call without a message answers "done 0 0 serialnumber=..." and ends in a
        // bare bar.
        if (!send("done " + std::to_string(rc) + " " + std::to_string(error) + " " + copies() +
                  " |" + message))
            return 1;
    }
    return 0;
}
