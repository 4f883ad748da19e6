// Process-wide settings, the bilingual message catalogue and the timeout
// helpers. Every message of the library is built here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "support/deadline.h"

namespace tarnwick {

struct SettingsSnapshot {
  std::optional<std::string> language;
  std::optional<std::filesystem::path> suffixes_list_path;
  double cdp_timeout_secs = 30.0;
  double browser_connect_timeout_secs = 30.0;
  bool element_config_flag = false;
  bool raise_on_wait_timeout = false;
  bool cache_page_objects = true;
  std::optional<bool> alert_auto_accept;
};

namespace settings {

using tarnwick::Duration;

// A fill word that has an English and a Chinese form (component names, lock
// labels, directory kinds...). The catalogue picks the form that matches the
// language of the message.
struct Word {
  std::string_view en;
  std::string_view zh;
};

SettingsSnapshot snapshot();
std::optional<std::string_view> normalize_language_code(std::string_view code);
// True when messages are to be Chinese under the current settings.
bool chinese();

std::string localized_message(std::string_view en, std::string_view zh);
std::string localized_error_with_detail(std::string_view en, std::string_view zh, std::string_view detail);

Duration seconds_to_duration(double secs);
Duration cdp_timeout_duration();
Duration browser_connect_timeout_duration();
std::uint64_t timeout_duration_millis(Duration d);
TarnwickError timeout_error(std::string_view label, std::uint64_t millis);
std::filesystem::path default_suffixes_list_path();
// The build-time resource directory.
std::filesystem::path resource_dir();

// Test-only: replace the process snapshot (std::nullopt restores the store).
namespace testing {
void override_snapshot(std::optional<SettingsSnapshot> snapshot);
}

// ---- The catalogue ----
using sv = std::string_view;

// Operation failures: an operation label, then the cause's text.
std::string page_operation_failed_message(sv label, sv cause);
std::string element_operation_failed_message(sv label, sv cause);
std::string shadow_root_operation_failed_message(sv label, sv cause);
// Shadow roots: the root's object, its host, a lookup without an element hit.
std::string shadow_root_object_id_unavailable_message();
std::string shadow_root_host_not_found_message(sv cause);
std::string shadow_root_element_not_found_message();
std::string alert_operation_failed_message(sv label, sv cause);
std::string browser_command_failed_message(sv label, sv cause);
std::string browser_launch_operation_failed_message(sv label, sv cause);
std::string download_setup_operation_failed_message(sv label, sv cause);
std::string listener_setup_operation_failed_message(sv label, sv cause);
std::string interceptor_setup_operation_failed_message(sv label, sv cause);

// State of a component.
std::string component_not_running_message(Word component);
std::string component_not_running_with_error_message(Word component, sv error);
std::string component_not_active_start_message(Word component);
std::string component_stopped_while_waiting_message(Word component);
std::string component_state_lock_poisoned_message(Word state);
// Why a wait ended before its deadline.
std::string call_interrupted_message();
std::string tab_closed_message();
// What a tab's scripts cannot be asked while its first document is on its way.
std::string first_document_pending_message(sv url);
std::string tab_crashed_message();
std::string browser_connection_ended_message();
std::string javascript_dialog_open_message(sv type, sv text);

// Locators, queries and frames.
std::string empty_locator_not_allowed_message();
std::string text_locator_requires_non_empty_text_message();
std::string semantic_locator_requires_non_empty_value_message(sv form);
std::string attribute_locator_requires_assignment_message(sv locator);
std::string role_locator_invalid_message(sv locator);
std::string unsupported_by_locator_message(sv by);
std::string invalid_css_selector_message(sv selector, sv error);
std::string css_selector_nested_too_deep_message(std::size_t limit);
std::string invalid_xpath_query_message(sv expression, sv error);
std::string xpath_limit_message(sv expression, sv limit);
std::string xpath_thread_out_of_memory_message(sv expression);
std::string xpath_out_of_memory_message(sv expression);
std::string xpath_path_not_found_message(sv path);
std::string unsupported_xpath_path_message(sv path);
std::string xpath_segment_not_found_message(sv segment, std::size_t index);
std::string invalid_xpath_segment_index_message(sv segment);
std::string shadow_root_xpath_css_path_unresolved_message(sv css_path, sv error);
std::string relative_index_must_start_message(sv label);
std::string wait_for_locator_timed_out_message(sv locator, sv error);
std::string frame_element_not_found_message(sv locator);
std::string frame_execution_context_unavailable_message(sv frame_id);
std::string resolve_frame_owner_viewport_location_failed_message(sv frame_id, sv error);

// Values returned by page scripts.
std::string value_unavailable_message(sv label);
std::string value_did_not_return_message(sv label, Word expected, sv value);
std::string screenshot_clip_needs_both_corners_message();
std::string screenshot_clip_corners_reversed_message();
std::string screenshot_write_failed_message(sv path, sv cause);
std::string value_string_required_message(sv label, sv value);
std::string value_string_compatible_required_message(sv label, sv value);
std::string value_returned_non_string_entry_message(sv label, sv value);
std::string value_coordinate_not_numeric_message(sv label, sv axis, sv value);
std::string element_rect_corners_parse_failed_message(sv error);
std::string element_rect_corners_unexpected_value_message(sv value);

// Element identity, relocation and state scripts.
std::string node_detached_without_query_source_message();
// A step's node no longer connected; the browser's own words for it stay in
// the text, in every language (the operation looks for them).
std::string node_detached_during_operation_message(sv browser_text);
std::string element_has_no_query_source_message();
std::string relocation_matched_no_element_message(sv locator);
std::string relocation_matched_several_message(std::size_t count, sv locator);
std::string relocation_exhausted_message(int restarts, sv path);
std::string relocation_timed_out_message(std::uint64_t timeout_ms, sv path);
std::string resolved_node_has_no_object_id_message();
std::string state_script_not_bool_message(sv label, sv value);
std::string element_tag_name_unavailable_message();

// Pointer actions.
std::string click_failed_no_rect_message();
std::string click_failed_not_stopped_message();
std::string click_failed_hidden_or_disabled_message();
std::string click_failed_outside_viewport_message();
std::string click_failed_covered_message();
std::string element_no_visible_rect_message();
std::string resolve_frame_viewport_offset_failed_message(sv error);
std::string element_frame_viewport_offset_unavailable_message();
std::string hover_failed_message();
std::string submit_failed_no_form_message();

// Frames and geometry.
std::string frame_element_has_no_frame_id_message();
std::string resolved_frame_owner_has_no_object_id_message();
std::string scan_frame_for_marker_failed_message(sv frame_id, sv error);
std::string scan_frame_for_marker_javascript_failed_message(sv frame_id, sv error);
std::string element_rect_corner_not_two_coordinates_message();
std::string coordinate_pair_parse_failed_message(sv label, sv error);
std::string coordinate_pair_missing_message(sv label);
std::string coordinate_pair_not_two_message(sv label);

// Pages, browser and page services.
std::string no_new_tab_message();
// Closing a tab: the browser answered every close with success false, or the
// tab was still listed after the last of them.
std::string tab_close_refused_message();
std::string tab_still_open_after_closes_message(std::size_t closes);
std::string page_connect_timed_out_message(sv target);
// A load that an open JavaScript dialog held until the attempt's time was up;
// `dialog` names it as javascript_dialog_open_message does.
std::string page_connect_held_by_dialog_message(sv target, sv dialog);
std::string browser_backed_page_only_message(sv operation);
std::string invalid_url_message(sv url, std::optional<sv> detail = std::nullopt);
std::string invalid_file_url_message(sv url, std::optional<sv> detail = std::nullopt);
std::string build_file_url_failed_message(const std::filesystem::path& path);
std::string zoom_factor_must_be_positive_message(double factor);
std::string clipboard_secure_context_required_message(sv operation);
std::string scroll_amount_must_be_finite_message(double amount);
// Cookies of a page: refusals before the store is touched, and a refused
// cookie whose same-name predecessors could not be put back.
std::string page_url_not_found_message();
std::string blank_page_cookie_message();
std::string data_url_page_cookie_message();
std::string cookie_restore_failed_message(sv refusal, sv error);
std::string unsupported_key_message(sv key);
std::string input_failed_not_ready_message();
std::string set_file_input_requires_at_least_one_file_message();
std::string upload_requires_at_least_one_file_message();
std::string upload_path_empty_message();
std::string upload_file_not_found_message(const std::filesystem::path& path);
std::string upload_file_not_regular_message(const std::filesystem::path& path);
std::string foreign_process_message(long owner_pid, long current_pid);
std::string path_with_embedded_null_message(Word what);
std::string invalid_diff_threshold_message(double value);
std::string intercepted_request_no_longer_pending_message(sv request_id);
std::string invalid_regex_message(Word which, sv pattern, sv error);
std::string listener_response_body_decode_failed_message(sv error);

// Launch options.
std::string invalid_load_mode_message(sv value);
std::string invalid_download_file_exists_mode_message(sv value);
std::string invalid_launch_options_ini_field_message(sv field, sv detail);
std::string invalid_launch_options_ini_field_expected_message(sv field, sv expected);
std::string browser_config_path_failed_message(Word action, const std::filesystem::path& path, sv error);
std::string browser_temp_dir_create_failed_message(Word which, const std::filesystem::path& path, sv error);
std::string invalid_timeout_seconds_message(sv argument, double value);
std::string user_data_path_not_a_directory_message(const std::filesystem::path& path);
std::string user_data_path_dangling_link_message(const std::filesystem::path& path);

// HTTP session.
std::string session_request_failed_message(sv method, sv url, sv error);
std::string session_request_retry_loop_exited_message();
std::string session_response_body_read_failed_message(sv url, sv error);
std::string session_client_build_failed_message(sv error);
std::string session_identity_parse_failed_message(sv error);
std::string session_cert_read_failed_message(sv kind, const std::filesystem::path& path, sv error);
std::string invalid_session_proxy_message(sv scheme, sv proxy, sv error);
std::string session_local_file_failed_message(sv action, const std::filesystem::path& path, sv error);
std::string session_download_file_failed_message(sv action, const std::filesystem::path& path, sv error);
std::string session_download_path_resolve_failed_message(const std::filesystem::path& path, sv error);
std::string session_cookie_requires_url_or_domain_message(sv name);
std::string session_conflicting_content_length_message(sv first, sv second);
std::string session_invalid_content_length_message(sv value);
std::string session_response_header_too_large_message();
std::string session_response_head_cut_message();
std::string session_request_not_sent_again_message();
std::string session_response_out_of_memory_message();
std::string session_body_decode_failed_message(sv coding, sv error);
std::string session_coded_body_cut_short_message();
std::string session_coded_body_trailing_bytes_message();
std::string session_unknown_content_coding_message();
std::string session_too_many_content_codings_message(std::size_t most);

// The shortest decimal text that reads back to the same double ("0", "-1.5",
// "NaN", "inf").
std::string shortest_double(double v);

}  // namespace settings
}  // namespace tarnwick
