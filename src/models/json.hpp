#pragma once
// The JSON forms of the records, as the endpoints send them: members in
// declaration order, times in RFC 3339, optional fields null when absent,
// lists as arrays (an absent list as null). A relation member is always an
// object, with zero values when it was not loaded. The byte columns of
// RecommendationModel are never written.

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "models/models.hpp"

namespace nd::models {

void write_json(json::Writer& w, const Record& r);
void write_json(json::Writer& w, const Seller& s);
void write_json(json::Writer& w, const Listing& l);
void write_json(json::Writer& w, const RecordOfTheDay& d);
void write_json(json::Writer& w, const RecommendationModel& m);
void write_json(json::Writer& w, const RecommendationMetrics& m);

// An array of records.
template <class T>
void write_json(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

// The compact JSON text of one record or list (a NaN real is written as
// null; check Writer::error() when that matters).
template <class T>
std::string to_json(const T& value) {
  json::Writer w;
  write_json(w, value);
  return w.take();
}

}  // namespace nd::models
