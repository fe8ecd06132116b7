#pragma once

#include <string>

#include "store/db.hpp"

// Start-up of the relational store: the pool from the settings, then the
// declared schema.
namespace velmora::store {

/// The operating system the binary was built for ("linux", "windows", ...).
std::string build_os_name();

/// The "default" pool's settings as start-up takes them from the
/// MysqlServer_* settings.
PoolSettings database_settings();

/// Opens the "default" pool from the MysqlServer_* settings and learns the
/// default storage engine. Prints the "[ORM]" line and ends the process with
/// status 2 when the settings are unusable or the database does not answer.
void register_database();

/// The server's default storage engine, "INNODB" when it cannot be read.
std::string default_engine();

/// Synchronises the registered records with the database, printing each step
/// to standard output. A failure ends only the synchronisation.
void sync_schema();

}  // namespace velmora::store
