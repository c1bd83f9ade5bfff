// Text, file, process, environment, random and wait utilities of the daemon.
//
// Programs are started from argument vectors, never through a shell, wherever a path or name
// from outside takes part; DoCli and DoShellPopen remain for fixed command lines only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelvor {

std::string StrTrim(const std::string &text);
bool StrContains(const std::string &text, const std::string &part);
bool StrNotContains(const std::string &text, const std::string &part);
bool VectorContains(const std::vector<std::string> &list, const std::string &text);
std::string StrReplace(const std::string &text, const std::string &pattern,
                       const std::string &replacement);
std::vector<std::string> StrSplit(const std::string &text, char separator);
// The text as one shell word that the shell takes literally.
std::string ShellQuote(const std::string &text);

// Console input for interactive command-line use.
char getChar(bool hidden);
std::string ReadStr(const std::string &prompt, bool hidden, bool noNewline);

// Runs a fixed command line in the background of a shell and returns at most `reads` reads
// (of up to 102399 characters, each ending at a newline) of its output, trimmed; "Popen failed"
// when no shell can be started. Never give it text from outside.
std::string DoCli(const std::string &command, int reads);
// Runs a fixed command line through the shell and returns its output untrimmed.
std::string DoShellPopen(const std::string &command);

// mkdir -p; the folder itself is made with mode 0700 (kept as made in unit-test mode or
// under a snap installation).
void Mkdir(const std::string &path);
// Removes a file; with `sudo`, with root rights (directly as root, else through sudo).
void Rm(const std::string &path, bool sudo);
// Moves a file or folder; the target then gets mode 0600 (file) or 0700 (folder), except in
// unit-test mode or under a snap installation.
void Mv(const std::string &from, const std::string &to);
// SIGKILLs every process whose executable is exactly `program` (a path, or a file name).
void KillExe(const std::string &program);
// SIGKILLs one recorded process.
void KillPid(int pid);

bool FileExists(const std::string &path);
// Plain files without secrets (key files go through WriteFileAtomically).
void SaveFile(const std::string &path, const std::string &text);
std::string ReadFile(const std::string &path);

bool IsSnapCommon();
// The tunnel companion program: a setting, by default "zelvor-tunnel" in the working directory.
// Its launch, the test whether it runs and the kill of a stale one at start-up all use it.
std::string GetZelvorTunnelPath();
void SetZelvorTunnelPath(const std::string &path);
// "" when root owns the program and every folder above it and none of them can be changed by
// anyone else (a world-writable folder only with its sticky bit); otherwise why not.
std::string CheckRootOwnedProgram(const std::string &path);
std::string GetWorkingDirectory();
std::string GetWebServerFile(const std::string &name);
bool isCliUsingHttps();
// Whether the process may act with root rights: it is root, or sudo runs for it without a
// password.
bool IsRoot();
// Whether the address is configured on one of the machine's interfaces.
bool IsSdWanConnected(const std::string &address);

std::string RandomStr(int n);
int32_t GetRandomIndex(int32_t n);

bool WaitForCondition(const std::function<bool()> &predicate, int64_t timeoutMs,
                      int64_t intervalMs);
bool WaitForInterfaceUp(uint64_t vynid, int64_t timeoutMs, int64_t intervalMs);
bool WaitForInterfaceDown(uint64_t vynid, int64_t timeoutMs, int64_t intervalMs);
bool WaitForIpConnected(const std::string &address, int64_t timeoutMs, int64_t intervalMs);
bool WaitForIpDisconnected(const std::string &address, int64_t timeoutMs, int64_t intervalMs);

// Files that hold keys: written through a temporary file in the same folder that has its final
// mode (and, for group >= 0, that group) from creation, synced, then put in place by rename, or
// by link when `exclusive` (an existing file is never replaced); the folder is synced after.
// "" on success, else what failed (its errno in `error` when given).
std::string WriteFileAtomically(const std::string &path, const std::string &text, unsigned mode,
                                bool exclusive, long group = -1, int *error = nullptr);

// The engine's interface query (check_interface_status: 0 and *up set, or -1); tests replace
// it.
using InterfaceStatusFn = int (*)(uint64_t vynid, int *up);
void SetInterfaceStatusFn(InterfaceStatusFn fn);

}  // namespace zelvor
