// File inputs take paths, not keystrokes: the browser is handed the list in
// one command. A caller may put several paths in one text, one per line, as
// typing into the input would; relative paths are made absolute here because
// the browser resolves them against its own working directory, and lose their
// "." and ".." steps because it reads no file through a path with a "..".
#include <variant>

#include "element/element.h"
#include "settings/text.h"
#include "support/utf8.h"

namespace tarnwick {

using json = nlohmann::json;

std::vector<std::filesystem::path> split_file_input_path_lines(const std::filesystem::path& path) {
  const std::string text = repair_utf8(path.native());
  if (text::is_blank(text)) return {};
  if (text.find('\n') == std::string::npos) return {path};
  std::vector<std::filesystem::path> lines;
  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    // Trimming also drops the "\r" of a "\r\n" line end.
    const std::string_view line = text::trim(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> normalize_file_input_path(const std::filesystem::path& path) { return normalize_upload_path(path); }

Result<std::vector<std::string>> normalize_file_input_paths(UploadFilesInput files) {
  std::vector<std::string> out;
  for (std::filesystem::path& given : std::move(files).into_paths()) {
    for (const std::filesystem::path& line : split_file_input_path_lines(given)) {
      Result<std::string> absolute = normalize_file_input_path(line);
      if (!absolute) return fail(std::move(absolute.error()));
      out.push_back(std::move(*absolute));
    }
  }
  return out;
}

Status Element::set_file_input_files(UploadFilesInput files) const {
  Result<std::vector<std::string>> paths = normalize_file_input_paths(std::move(files));
  if (!paths) return fail(std::move(paths.error()));
  if (paths->empty()) {
    return fail(TarnwickError::page_operation(settings::set_file_input_requires_at_least_one_file_message()));
  }
  const bool local_files = client_page.browser_launched_here();
  for (const std::string& path : *paths) {
    if (Status ok = check_upload_path(path, local_files); !ok) return fail(std::move(ok.error()));
  }
  return with_resolved_status([&](const Element& target) -> Status {
    json params = json::object();
    params["files"] = *paths;
    params["backendNodeId"] = target.client_element.backend_node_id;
    Result<json> answer = execute_page_command_blocking(target.runtime, target.client_page, "DOM.setFileInputFiles",
                                                        std::move(params), "Element::set_file_input_files()");
    if (!answer) return fail(std::move(answer.error()));
    return {};
  });
}

}  // namespace tarnwick
