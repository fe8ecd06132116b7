#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "models/gtime.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"

// One table of fields per record: the schema declaration, the SELECT column
// lists, the bound result kinds and the row-to-struct mapping all come from
// it, so a column cannot drift between them.
namespace velmora::models::record {

/// The struct member a field fills (exactly one pointer is set); its type
/// fixes how the column is read.
template <class R>
struct Member {
  int64_t R::*integer = nullptr;
  float R::*real = nullptr;
  std::string R::*text = nullptr;
  Time R::*time = nullptr;

  constexpr Member() = default;
  constexpr Member(int64_t R::*m) : integer(m) {}   // NOLINT(google-explicit-constructor)
  constexpr Member(float R::*m) : real(m) {}        // NOLINT(google-explicit-constructor)
  constexpr Member(std::string R::*m) : text(m) {}  // NOLINT(google-explicit-constructor)
  constexpr Member(Time R::*m) : time(m) {}         // NOLINT(google-explicit-constructor)

  friend constexpr bool operator==(const Member&, const Member&) = default;
};

template <class R>
struct Field {
  std::string_view name;  // record field, e.g. "T_State"
  Member<R> member;
  store::FieldType type = store::FieldType::integer;
  int size = 0;  // varchar length
  bool nullable = true;
  std::string_view default_value;
  store::Key key = store::Key::none;
  bool is_indexed = false;
  std::string_view column;  // empty: derived from the name
};

namespace detail {

template <class R>
constexpr Field<R> make(std::string_view name, Member<R> member, store::FieldType type,
                        int size = 0) {
  Field<R> f;
  f.name = name;
  f.member = member;
  f.type = type;
  f.size = size;
  return f;
}

}  // namespace detail

template <class R>
constexpr Field<R> integer(std::string_view name, int64_t R::*m) {
  return detail::make<R>(name, m, store::FieldType::integer);
}

/// An explicitly 64-bit integer field: a bigint column.
template <class R>
constexpr Field<R> bigint(std::string_view name, int64_t R::*m) {
  return detail::make<R>(name, m, store::FieldType::bigint);
}

/// A float field: a double precision column read back as a 32-bit float.
template <class R>
constexpr Field<R> real(std::string_view name, float R::*m) {
  return detail::make<R>(name, m, store::FieldType::real);
}

template <class R>
constexpr Field<R> text(std::string_view name, std::string R::*m, int size) {
  return detail::make<R>(name, m, store::FieldType::text, size);
}

/// A text longer than a varchar beside the other columns may hold (mediumtext).
template <class R>
constexpr Field<R> long_text(std::string_view name, std::string R::*m) {
  return detail::make<R>(name, m, store::FieldType::long_text);
}

template <class R>
constexpr Field<R> datetime(std::string_view name, Time R::*m) {
  return detail::make<R>(name, m, store::FieldType::datetime);
}

template <class R>
constexpr Field<R> not_null(Field<R> f, std::string_view default_value) {
  f.nullable = false;
  f.default_value = default_value;
  return f;
}

template <class R>
constexpr Field<R> indexed(Field<R> f) {
  f.is_indexed = true;
  return f;
}

template <class R>
constexpr Field<R> primary(Field<R> f) {
  f.nullable = false;
  f.key = store::Key::primary;
  return f;
}

/// `Id` stored in `ID`, the auto-increment primary key.
template <class R>
constexpr Field<R> id(int64_t R::*m) {
  Field<R> f = integer("Id", m);
  f.column = "ID";
  f.nullable = false;
  f.key = store::Key::primary_auto_increment;
  return f;
}

template <class R>
constexpr Field<R> create_time(Time R::*m) {
  Field<R> f = datetime("CreateTime", m);
  f.column = "create_time";
  return f;
}

template <class R>
constexpr Field<R> update_time(Time R::*m) {
  Field<R> f = datetime("UpdateTime", m);
  f.column = "update_time";
  return f;
}

/// A record's table: the package and name the schema prints, the table name
/// and the fields in declaration order.
template <class R, std::size_t N>
struct Table {
  std::string_view package;  // e.g. "models/Account"
  std::string_view name;     // e.g. "Admin"
  std::string_view table;    // e.g. "admin"
  std::array<Field<R>, N> fields;
};

template <class R, class... F>
constexpr auto table(std::string_view package, std::string_view name, std::string_view table,
                     F... fields) {
  return Table<R, sizeof...(F)>{package, name, table, {fields...}};
}

namespace detail {

template <class R>
constexpr bool same_member(const Member<R>& a, const Member<R>& b) {
  return a == b;
}

// The member type a column type asks for.
template <class R>
constexpr bool kind_fits(const Field<R>& f) {
  switch (f.type) {
    case store::FieldType::integer:
    case store::FieldType::bigint:
      return f.member.integer != nullptr;
    case store::FieldType::real:
      return f.member.real != nullptr;
    case store::FieldType::text:
    case store::FieldType::long_text:
      return f.member.text != nullptr;
    case store::FieldType::datetime:
      return f.member.time != nullptr;
  }
  return false;
}

constexpr store::Column column_kind(store::FieldType type) {
  switch (type) {
    case store::FieldType::integer:
    case store::FieldType::bigint:
      return store::Column::integer;
    case store::FieldType::real:
      return store::Column::real;
    case store::FieldType::text:
    case store::FieldType::long_text:
      return store::Column::text;
    case store::FieldType::datetime:
      return store::Column::datetime;
  }
  return store::Column::integer;
}

std::string column_of(std::string_view name, std::string_view column);

void read_integer(const store::Row& row, std::size_t i, int64_t& out);
void read_real(const store::Row& row, std::size_t i, float& out);
void read_text(const store::Row& row, std::size_t i, std::string& out);
void read_time(const store::Row& row, std::size_t i, Time& out);

}  // namespace detail

/// Whether every member appears once and every field name once: a field
/// written twice or two fields filling one member do not compile.
template <class R, std::size_t N>
constexpr bool well_formed(const Table<R, N>& t) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!detail::kind_fits(t.fields[i])) return false;
    for (std::size_t j = i + 1; j < N; ++j) {
      if (t.fields[i].name == t.fields[j].name) return false;
      if (detail::same_member(t.fields[i].member, t.fields[j].member)) return false;
    }
  }
  return true;
}

/// The schema declaration of a table, for registration and synchronisation.
template <class R, std::size_t N>
store::RecordDecl declaration(const Table<R, N>& t) {
  store::RecordDecl d;
  d.qualified_name = "vorn_server/" + std::string(t.package) + "." + std::string(t.name);
  d.table = t.table;
  d.fields.reserve(N);
  for (const Field<R>& f : t.fields) {
    store::FieldDecl& out = d.fields.emplace_back();
    out.field = f.name;
    out.column = detail::column_of(f.name, f.column);
    out.type = f.type;
    out.size = f.size;
    out.nullable = f.nullable;
    out.default_value = f.default_value;
    out.key = f.key;
    out.indexed = f.is_indexed;
  }
  return d;
}

/// `d` with a unique index `name` over the columns of `members`, in that
/// order. A member the table does not describe throws (at start).
template <class R, std::size_t N, class... M>
store::RecordDecl with_unique(store::RecordDecl d, const Table<R, N>& t, std::string_view name,
                              M R::*... members) {
  store::UniqueDecl& u = d.unique.emplace_back();
  u.name = name;
  for (const Member<R>& wanted : {Member<R>(members)...}) {
    bool found = false;
    for (const Field<R>& f : t.fields) {
      if (!detail::same_member(f.member, wanted)) continue;
      u.columns.push_back(detail::column_of(f.name, f.column));
      found = true;
      break;
    }
    if (!found) throw std::logic_error("unique index member not described by the table");
  }
  return d;
}

/// Some fields of a table in the order a statement selects them.
template <class R, std::size_t N>
struct Select {
  std::array<Field<R>, N> fields;
  std::array<store::Column, N> kinds;

  /// "a, b, c": the columns of the select list.
  std::string columns() const {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      out += detail::column_of(fields[i].name, fields[i].column);
    }
    return out;
  }

  /// Fills the selected members of `r` from a row whose select list holds
  /// this one from column `first` on.
  void read(const store::Row& row, R& r, std::size_t first = 0) const {
    for (std::size_t i = 0; i < N; ++i) {
      const Member<R>& m = fields[i].member;
      const std::size_t at = first + i;
      if (m.integer != nullptr) {
        detail::read_integer(row, at, r.*m.integer);
      } else if (m.real != nullptr) {
        detail::read_real(row, at, r.*m.real);
      } else if (m.text != nullptr) {
        detail::read_text(row, at, r.*m.text);
      } else {
        detail::read_time(row, at, r.*m.time);
      }
    }
  }
};

/// The fields of `t` that fill `members`, in that order. A member the table
/// does not describe makes the constant expression fail to compile.
template <class R, std::size_t N, class... M>
constexpr auto select(const Table<R, N>& t, M R::*... members) {
  constexpr std::size_t kCount = sizeof...(M);
  Select<R, kCount> s{};
  const Member<R> wanted[] = {Member<R>(members)...};
  for (std::size_t i = 0; i < kCount; ++i) {
    bool found = false;
    for (const Field<R>& f : t.fields) {
      if (!detail::same_member(f.member, wanted[i])) continue;
      s.fields[i] = f;
      s.kinds[i] = detail::column_kind(f.type);
      found = true;
      break;
    }
    if (!found) throw "member not described by the table";
  }
  return s;
}

/// Every field of `t`, in declaration order.
template <class R, std::size_t N>
constexpr Select<R, N> select_all(const Table<R, N>& t) {
  Select<R, N> s{};
  for (std::size_t i = 0; i < N; ++i) {
    s.fields[i] = t.fields[i];
    s.kinds[i] = detail::column_kind(t.fields[i].type);
  }
  return s;
}

/// store::query with the result kinds of `s`.
template <class R, std::size_t N>
[[nodiscard]] std::error_code query(std::string_view sql,
                                    std::initializer_list<store::Param> params,
                                    const Select<R, N>& s,
                                    const std::function<void(const store::Row&)>& on_row) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return store::query(sql, params, {s.kinds[I]...}, on_row);
  }
  (std::make_index_sequence<N>{});
}

}  // namespace velmora::models::record
