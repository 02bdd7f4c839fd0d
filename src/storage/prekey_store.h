// The own pre-keys as kept in the key store: the signed pre-key and the
// one-time pre-keys, whose secrets and publics are two lists in step. Only
// this file knows the store's member names and how the lists are written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/save_report.h"

namespace qn {

class DataFolder;  // storage/data_folder.h

std::optional<std::string> signed_pre_key_public(const DataFolder& folder);
std::optional<std::string> signed_pre_key_secret(const DataFolder& folder);

// A stored list that is not a JSON array of texts reads as empty, so a
// damaged list never yields a key that is not one.
std::vector<std::string> one_time_pre_key_publics(const DataFolder& folder);
std::vector<std::string> one_time_pre_key_secrets(const DataFolder& folder);

struct PreKeyRecords {
  std::string signed_secret;
  std::string signed_public;
  std::vector<std::string> one_time_secrets;
  std::vector<std::string> one_time_publics;
};

// Everything in one write: a crash can never leave publics without their
// secrets.
[[nodiscard]] SaveResult save_pre_keys(const DataFolder& folder, const PreKeyRecords& keys);

// Replaces both one-time lists in one write, keeping them in step.
[[nodiscard]] SaveResult save_one_time_pre_keys(const DataFolder& folder,
                                                const std::vector<std::string>& secrets,
                                                const std::vector<std::string>& publics);

}  // namespace qn
