#pragma once
// Every bilingual message the player can see, defined here and nowhere else.
// "{}" marks the value that Notice::format inserts.

#include "base/notice.hpp"

namespace kv::msg {

inline constexpr Text launcher_error{"Launcher error: {}", "Ошибка лаунчера: {}"};
inline constexpr Text missing_release_key{"Missing release key", "Нет ключа выпуска"};
inline constexpr Text launcher_busy{"The game is already running or installing.",
                                    "Уже идёт установка или игра запущена."};
inline constexpr Text invalid_installation_path{"Invalid installation path",
                                                "Недопустимый путь установки"};
inline constexpr Text no_config_folder{"The launcher cannot find your configuration folder",
                                       "Лаунчер не может найти папку настроек"};
inline constexpr Text settings_unreadable{"Could not read the launcher's settings",
                                          "Не удалось прочитать настройки лаунчера"};
inline constexpr Text settings_not_saved{"Could not save the launcher's settings",
                                         "Не удалось сохранить настройки лаунчера"};
inline constexpr Text game_already_installed{"Game already installed", "Игра уже установлена"};
inline constexpr Text folder_not_empty{
    "The Kestrine Vell folder is not empty. Choose another folder.",
    "Папка Kestrine Vell занята. Выберите другую папку."};
inline constexpr Text folder_not_usable{
    "The game folder cannot be created there. Choose another folder.",
    "Там нельзя создать папку игры. Выберите другую папку."};
inline constexpr Text launcher_update_failed{
    "Launcher update failed. Check for updates to retry.",
    "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора."};
inline constexpr Text cannot_create_game_folder{"Could not create the game folder",
                                                "Не удалось создать папку игры"};
inline constexpr Text older_version_offered{"The server is offering an older version",
                                            "Сервер предлагает более старую версию"};
inline constexpr Text build_number_in_use{"This build number is already in use",
                                          "Номер сборки уже использован"};
inline constexpr Text not_enough_space{"Not enough disk space. {} MB required.",
                                       "Недостаточно места. Нужно {} МБ"};
inline constexpr Text manifest_too_large{"Update manifest too large", "Слишком большой манифест"};
inline constexpr Text invalid_manifest{"Invalid update manifest", "Неверный манифест"};
inline constexpr Text signature_failed{"Update signature verification failed",
                                       "Подпись обновления не прошла проверку"};
inline constexpr Text wrong_platform{"Wrong platform", "Другая платформа"};
inline constexpr Text invalid_build_number{"Invalid build number", "Неверная версия"};
inline constexpr Text invalid_archive_name{"Invalid archive name", "Недопустимое имя архива"};
inline constexpr Text invalid_block_list{"Invalid block list", "Повреждён список блоков"};
inline constexpr Text https_required{"Downloads require an HTTPS domain",
                                     "Нужен HTTPS-домен загрузки"};
inline constexpr Text ca_file_unreadable{"Could not read the certificate file for downloads",
                                         "Не удалось прочитать файл сертификатов для загрузок"};
inline constexpr Text local_manifest_missing{"Local release manifest not found",
                                             "Не найден манифест локальной сборки"};
inline constexpr Text cannot_check_updates{
    "Could not check for updates. Check your connection and try again.",
    "Не удалось проверить обновления. Проверьте подключение и повторите попытку."};
inline constexpr Text manifest_unavailable{"Update manifest unavailable", "Манифест недоступен"};
inline constexpr Text local_archive_missing{"Local game archive not found",
                                            "Не найден архив локальной сборки"};
inline constexpr Text cannot_download{"Could not download the game", "Не удалось загрузить игру"};
inline constexpr Text wrong_range{"The server did not return the requested part of the file",
                                  "Сервер не вернул запрошенную часть файла"};
inline constexpr Text invalid_cache_path{"Invalid cache path", "Неверный путь к кэшу"};
inline constexpr Text download_interrupted{"Download interrupted", "Загрузка прервана"};
inline constexpr Text download_stopped{"Download stopped", "Загрузка остановлена"};
inline constexpr Text block_verification_failed{"Block verification failed. Retry the download.",
                                                "Ошибка проверки блока. Повторите загрузку"};
inline constexpr Text checksum_mismatch{"SHA-256 checksum mismatch", "Не совпала сумма SHA-256"};
inline constexpr Text invalid_installation_record{"Invalid installation record",
                                                  "Повреждена запись установки"};
inline constexpr Text incorrect_zip_size{"Incorrect ZIP size", "Неверная длина ZIP"};
inline constexpr Text invalid_zip_path{"Invalid path in ZIP", "Недопустимый путь ZIP"};
inline constexpr Text cannot_extract{"Could not extract the app",
                                     "Не удалось распаковать приложение"};
// With the system's reason, where the launcher can tell it (a full disk).
inline constexpr Text cannot_extract_because{"Could not extract the app: {}",
                                             "Не удалось распаковать приложение: {}"};
inline constexpr Text incomplete_game_package{"Incomplete game package", "Неполная сборка игры"};
inline constexpr Text build_folder_in_use{"The build folder is already in use",
                                          "Папка сборки уже занята"};
inline constexpr Text game_not_installed{"Game not installed", "Игра не установлена"};
inline constexpr Text cannot_start_game{"Could not start the game", "Не удалось запустить игру"};
inline constexpr Text game_exited_with_error{"The game exited with an error: {}",
                                             "Игра завершилась с ошибкой: {}"};
inline constexpr Text game_app_not_found{"Game app or uebridge not found",
                                         "Не найдены приложение и исполняемый uebridge"};
inline constexpr Text missing_bundle_executable{"Missing CFBundleExecutable",
                                                "Отсутствует CFBundleExecutable"};
inline constexpr Text uebridge_not_found{"Executable uebridge not found",
                                         "Не найден исполняемый uebridge"};
inline constexpr Text game_executable_not_found{"Game executable not found",
                                                "Не найден исполняемый файл игры"};

// Pausing and cancelling a download.
inline constexpr Text download_paused{"Download paused", "Загрузка приостановлена"};

// The player's tools for an installed game: verify, repair, uninstall, move.
inline constexpr Text kept_archive_damaged{
    "The game's kept archive is damaged. Repair will download the damaged parts.",
    "Архив установленной игры повреждён. Восстановление загрузит повреждённые части."};
inline constexpr Text game_running{"The game is running. Quit it first.",
                                   "Игра запущена. Сначала закройте её."};
inline constexpr Text cannot_uninstall{"Could not uninstall the game", "Не удалось удалить игру"};
inline constexpr Text cannot_move{"Could not move the game", "Не удалось перенести игру"};
inline constexpr Text already_in_folder{"The game is already in this folder",
                                        "Игра уже находится в этой папке"};

// Not notices: the folder dialog's texts. A notice travels to the page in both
// languages, but the native dialog shows one, so these are the only texts the core
// picks by language (folder_request, in the page's language): the dialog's two titles,
// for choosing the game's folder and for moving it, and its buttons, named wherever the
// toolkit lets us.
inline constexpr Text folder_dialog_title{"Where should we create the Kestrine Vell folder?",
                                          "Где создать папку Kestrine Vell?"};
inline constexpr Text move_dialog_title{"Where should we move the Kestrine Vell folder?",
                                        "Куда перенести папку Kestrine Vell?"};
inline constexpr Text folder_dialog_accept{"Select", "Выбрать"};
inline constexpr Text folder_dialog_cancel{"Cancel", "Отмена"};

}  // namespace kv::msg
