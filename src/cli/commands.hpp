#pragma once

#include <span>
#include <string_view>

// The command-line forms of the binary other than serving; each returns the
// process's exit status.
namespace velmora::cli {

/// `--check-config [--env-file FILE] [--connect] [FILE]` (the arguments after
/// --check-config): 0 when the file is fine (and every server answered), 1
/// when not, 64 for arguments it does not take.
int check_config_command(std::span<char* const> args);

/// `--create-operator --company N USER`: writes the account, prints its
/// uuid, 0; 1 with the reason for a refusal, 2 when the database cannot be
/// reached, 64 for arguments it does not take.
int create_operator_command(std::span<char* const> args);

/// `--verify-export FILE`: whether the file's SHA-256 is an export's in the
/// audit trail; 0 when it is (the row printed), 1 when not or the file cannot
/// be read, 2 when the database cannot be reached, 64 for other arguments.
int verify_export_command(std::span<char* const> args);
/// `--verify-audit COMPANY`: recomputes the company's audit chain and prints
/// {"Rows", "Intact", "First_broken"}; 0 when intact, 1 when broken or
/// unreadable, 2 when the database cannot be reached, 64 for bad arguments.
int verify_audit_command(std::span<char* const> args);

}  // namespace velmora::cli
