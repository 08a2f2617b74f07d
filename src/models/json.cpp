/*
 * Writes each model as one JSON object, member by member, so the order of the calls is the order
 * in the reply. Relations go through the same overloads: a RecordOfTheDay holds a whole Listing,
 * which in turn holds its Seller and its Record. The list template and to_json in the header end
 * up in these functions too, so a change to one object shows wherever that object is nested.
 */
#include "models/json.hpp"

namespace nd::models {
namespace {

// Gives the time members of these objects one text form; a time written with w.member directly
// could come out differently.
void time_member(json::Writer& w, std::string_view key, const Timestamp& t) { w.member(key, rfc3339(t)); }

}  // namespace

void write_json(json::Writer& w, const Record& r) {
  w.begin_object();
  w.member("id", r.ID);
  w.member("discogs_id", r.DiscogsID);
  w.member("artist", r.Artist);
  w.member("title", r.Title);
  w.member("format", r.Format);
  w.member("label", r.Label);
  w.member("catno", r.Catno);
  w.member("wants", r.Wants);
  w.member("haves", r.Haves);
  time_member(w, "added", r.Added);
  w.member("genres", r.Genres);
  w.member("styles", r.Styles);
  w.member("suggested_price", r.SuggestedPrice);
  w.member("year", r.Year);
  time_member(w, "created_at", r.CreatedAt);
  time_member(w, "updated_at", r.UpdatedAt);
  w.end_object();
}

void write_json(json::Writer& w, const Seller& s) {
  w.begin_object();
  w.member("id", s.ID);
  w.member("name", s.Name);
  w.member("currency", s.Currency);
  time_member(w, "created_at", s.CreatedAt);
  time_member(w, "updated_at", s.UpdatedAt);
  w.end_object();
}

void write_json(json::Writer& w, const Listing& l) {
  w.begin_object();
  w.member("id", l.ID);
  w.member("seller_id", l.SellerID);
  // key() writes the name alone, so the object that belongs to it must be written next, with no
  // other member in between.
  w.key("seller");
  write_json(w, l.Seller);
  w.member("record_id", l.RecordID);
  w.key("record");
  write_json(w, l.Record);
  w.member("record_price", l.RecordPrice);
  w.member("media_condition", l.MediaCondition);
  w.member("score", l.Score);
  w.member("kept", l.Kept);
  w.member("evaluated", l.Evaluated);
  w.member("predicted_keeper", l.PredictedKeeper);
  time_member(w, "created_at", l.CreatedAt);
  time_member(w, "updated_at", l.UpdatedAt);
  w.end_object();
}

// The deepest of these objects: the listing below brings its seller and record with it, each with
// its own id and timestamps.
void write_json(json::Writer& w, const RecordOfTheDay& d) {
  w.begin_object();
  w.member("id", d.ID);
  // Goes out in the same RFC 3339 form as created_at, not as a bare day.
  time_member(w, "date", d.Date);
  w.member("listing_id", d.ListingID);
  w.key("listing");
  write_json(w, d.Listing);
  time_member(w, "created_at", d.CreatedAt);
  w.member("model_score", d.ModelScore);
  w.member("entropy_measure", d.EntropyMeasure);
  w.member("system_temperature", d.SystemTemperature);
  w.member("utility_term", d.UtilityTerm);
  w.member("entropy_term", d.EntropyTerm);
  w.member("free_energy", d.FreeEnergy);
  w.member("selection_probability", d.SelectionProbability);
  w.member("total_candidates", d.TotalCandidates);
  w.member("cluster_count", d.ClusterCount);
  w.member("selection_method", d.SelectionMethod);
  w.member("desirability_votes", d.DesirabilityVotes);
  w.member("novelty_votes", d.NoveltyVotes);
  w.member("average_desirability", d.AverageDesirability);
  w.member("average_novelty", d.AverageNovelty);
  w.end_object();
}

// Members are named one by one, so a column added to the model stays out of the reply until it
// gets a line here. That is also how the byte columns are kept out.
void write_json(json::Writer& w, const RecommendationModel& m) {
  w.begin_object();
  w.member("id", m.ID);
  time_member(w, "created_at", m.CreatedAt);
  time_member(w, "updated_at", m.UpdatedAt);
  w.member("feature_names", m.FeatureNames);
  w.member("last_accuracy", m.LastAccuracy);
  w.member("model_version", m.ModelVersion);
  w.end_object();
}

void write_json(json::Writer& w, const RecommendationMetrics& m) {
  w.begin_object();
  w.member("id", m.ID);
  time_member(w, "session_date", m.SessionDate);
  w.member("accuracy", m.Accuracy);
  w.member("precision", m.Precision);
  w.member("num_samples", m.NumSamples);
  w.member("notes", m.Notes);
  w.end_object();
}

}  // namespace nd::models
