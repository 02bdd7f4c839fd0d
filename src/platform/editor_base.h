// History handling shared by the terminal and the plain editor: the in-memory
// history and its file. The terminal editor mirrors changes into readline's
// own list through the hooks.
#pragma once

#include "platform/history.h"
#include "platform/line_editor.h"

namespace qn {

class EditorBase : public LineEditor {
 public:
  void add_history(const std::string& entry) override;
  void clear_history() override;
  // Replaces the in-memory history with the file's entries.
  [[nodiscard]] bool load_history(const std::filesystem::path& file) override;
  // Succeeds without touching the file when nothing was added since the last
  // load or clear.
  [[nodiscard]] bool save_history(const std::filesystem::path& file) override;

  const History& history() const { return history_; }
  void set_completer(Completer completer) override { completer_ = std::move(completer); }
  const Completer& completer() const { return completer_; }

 protected:
  virtual void on_history_added(const std::string& /*entry*/) {}
  virtual void on_history_replaced() {}

 private:
  History history_;
  Completer completer_;
};

}  // namespace qn
