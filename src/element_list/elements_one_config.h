// The per-scope element configuration record shared by a page or session and
// everything found through it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick {

struct ElementsOneConfigData {
  std::optional<std::string> config_text;
  bool config_flag = false;
  bool settings_flag = false;
};

class ElementsOneConfig {
 public:
  // A fresh record: no text, config_flag off, settings_flag from the settings.
  static std::shared_ptr<ElementsOneConfig> create();
  // A new record holding a copy of `from`'s fields (read under its mutex).
  static std::shared_ptr<ElementsOneConfig> copy_of(const ElementsOneConfig& from);

  ElementsOneConfigData get() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  mutable std::mutex mutex_;
  ElementsOneConfigData data_;
};

using ElementsOneConfigHandle = std::shared_ptr<ElementsOneConfig>;

}  // namespace tarnwick
