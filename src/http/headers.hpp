#pragma once
// Header fields of a request or a reply, kept in the order received or set, with names
// in canonical capitalisation ("content-type" becomes "Content-Type").
#include <string>
#include <string_view>
#include <vector>

namespace tally::http {

// Upper-cases the first letter and every letter after a hyphen, lower-cases the rest.
// A name holding a character outside the token set, or a blank, is returned unchanged.
std::string canonical_header_name(std::string_view name);

class Headers {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // Appends a field; the name is canonicalised.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field (appended where the first one stood).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  // Makes room for n fields, so that adding them allocates only for their text.
  void reserve(std::size_t n) { fields_.reserve(n); }

  // The first value of the field, or nullptr when absent. The name may be in any case.
  const std::string* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tally::http
