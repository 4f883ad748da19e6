/*
 * Builds the shared configuration records: a fresh one starts from the current settings snapshot,
 * and a copy takes another record's fields read under that record's lock.
 */
#include "element_list/elements_one_config.h"

#include "settings/settings.h"

namespace tarnwick {

std::shared_ptr<ElementsOneConfig> ElementsOneConfig::create() {
  auto config = std::make_shared<ElementsOneConfig>();
  // The record is not yet shared with anyone, so its data_ is written here without taking its
  // mutex.
  config->data_.settings_flag = settings::snapshot().element_config_flag;
  return config;
}

std::shared_ptr<ElementsOneConfig> ElementsOneConfig::copy_of(const ElementsOneConfig& from) {
  auto config = std::make_shared<ElementsOneConfig>();
  config->data_ = from.get();
  return config;
}

}  // namespace tarnwick
