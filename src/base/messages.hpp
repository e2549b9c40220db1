#pragma once
// Every bilingual message the player can see, defined here and nowhere else.
// "{}" marks the value that Notice::format inserts.

#include "base/notice.hpp"

namespace kv::msg {

KV_TEXT(launcher_error, "Launcher error: {}", "Ошибка лаунчера: {}");
KV_TEXT(missing_release_key, "Missing release key", "Нет ключа выпуска");
KV_TEXT(launcher_busy, "The game is already running or installing.",
        "Уже идёт установка или игра запущена.");
KV_TEXT(invalid_installation_path, "Invalid installation path", "Недопустимый путь установки");
KV_TEXT(no_config_folder, "The launcher cannot find your configuration folder",
        "Лаунчер не может найти папку настроек");
KV_TEXT(settings_unreadable, "Could not read the launcher's settings",
        "Не удалось прочитать настройки лаунчера");
KV_TEXT(settings_not_saved, "Could not save the launcher's settings",
        "Не удалось сохранить настройки лаунчера");
KV_TEXT(game_already_installed, "Game already installed", "Игра уже установлена");
KV_TEXT(folder_not_empty, "The Kestrine Vell folder is not empty. Choose another folder.",
        "Папка Kestrine Vell занята. Выберите другую папку.");
KV_TEXT(folder_not_usable, "The game folder cannot be created there. Choose another folder.",
        "Там нельзя создать папку игры. Выберите другую папку.");
KV_TEXT(launcher_update_failed, "Launcher update failed. Check for updates to retry.",
        "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора.");
KV_TEXT(cannot_create_game_folder, "Could not create the game folder",
        "Не удалось создать папку игры");
KV_TEXT(older_version_offered, "The server is offering an older version",
        "Сервер предлагает более старую версию");
KV_TEXT(build_number_in_use, "This build number is already in use", "Номер сборки уже использован");
KV_TEXT(not_enough_space, "Not enough disk space. {} MB required.",
        "Недостаточно места. Нужно {} МБ");
KV_TEXT(manifest_too_large, "Update manifest too large", "Слишком большой манифест");
KV_TEXT(invalid_manifest, "Invalid update manifest", "Неверный манифест");
KV_TEXT(signature_failed, "Update signature verification failed",
        "Подпись обновления не прошла проверку");
KV_TEXT(wrong_platform, "Wrong platform", "Другая платформа");
KV_TEXT(invalid_build_number, "Invalid build number", "Неверная версия");
KV_TEXT(invalid_archive_name, "Invalid archive name", "Недопустимое имя архива");
KV_TEXT(invalid_block_list, "Invalid block list", "Повреждён список блоков");
KV_TEXT(https_required, "Downloads require an HTTPS domain", "Нужен HTTPS-домен загрузки");
KV_TEXT(ca_file_unreadable, "Could not read the certificate file for downloads",
        "Не удалось прочитать файл сертификатов для загрузок");
KV_TEXT(local_manifest_missing, "Local release manifest not found",
        "Не найден манифест локальной сборки");
KV_TEXT(cannot_check_updates, "Could not check for updates. Check your connection and try again.",
        "Не удалось проверить обновления. Проверьте подключение и повторите попытку.");
KV_TEXT(manifest_unavailable, "Update manifest unavailable", "Манифест недоступен");
KV_TEXT(local_archive_missing, "Local game archive not found", "Не найден архив локальной сборки");
KV_TEXT(cannot_download, "Could not download the game", "Не удалось загрузить игру");
KV_TEXT(wrong_range, "The server did not return the requested part of the file",
        "Сервер не вернул запрошенную часть файла");
KV_TEXT(invalid_cache_path, "Invalid cache path", "Неверный путь к кэшу");
KV_TEXT(download_interrupted, "Download interrupted", "Загрузка прервана");
KV_TEXT(download_stopped, "Download stopped", "Загрузка остановлена");
KV_TEXT(block_verification_failed, "Block verification failed. Retry the download.",
        "Ошибка проверки блока. Повторите загрузку");
KV_TEXT(checksum_mismatch, "SHA-256 checksum mismatch", "Не совпала сумма SHA-256");
KV_TEXT(invalid_installation_record, "Invalid installation record", "Повреждена запись установки");
KV_TEXT(incorrect_zip_size, "Incorrect ZIP size", "Неверная длина ZIP");
KV_TEXT(invalid_zip_path, "Invalid path in ZIP", "Недопустимый путь ZIP");
KV_TEXT(cannot_extract, "Could not extract the app", "Не удалось распаковать приложение");
// With the system's reason, where the launcher can tell it (a full disk).
KV_TEXT(cannot_extract_because, "Could not extract the app: {}",
        "Не удалось распаковать приложение: {}");
KV_TEXT(incomplete_game_package, "Incomplete game package", "Неполная сборка игры");
KV_TEXT(build_folder_in_use, "The build folder is already in use", "Папка сборки уже занята");
KV_TEXT(game_not_installed, "Game not installed", "Игра не установлена");
KV_TEXT(cannot_start_game, "Could not start the game", "Не удалось запустить игру");
KV_TEXT(game_exited_with_error, "The game exited with an error: {}",
        "Игра завершилась с ошибкой: {}");
KV_TEXT(game_app_not_found, "Game app or uebridge not found",
        "Не найдены приложение и исполняемый uebridge");
KV_TEXT(missing_bundle_executable, "Missing CFBundleExecutable", "Отсутствует CFBundleExecutable");
KV_TEXT(uebridge_not_found, "Executable uebridge not found", "Не найден исполняемый uebridge");
KV_TEXT(game_executable_not_found, "Game executable not found", "Не найден исполняемый файл игры");

// Pausing and cancelling a download.
KV_TEXT(download_paused, "Download paused", "Загрузка приостановлена");

// The player's tools for an installed game: verify, repair, uninstall, move.
KV_TEXT(kept_archive_damaged,
        "The game's kept archive is damaged. Repair will download the damaged parts.",
        "Архив установленной игры повреждён. Восстановление загрузит повреждённые части.");
KV_TEXT(game_running, "The game is running. Quit it first.", "Игра запущена. Сначала закройте её.");
KV_TEXT(cannot_uninstall, "Could not uninstall the game", "Не удалось удалить игру");
KV_TEXT(cannot_move, "Could not move the game", "Не удалось перенести игру");
KV_TEXT(already_in_folder, "The game is already in this folder", "Игра уже находится в этой папке");

// Not notices: the folder dialog's texts. A notice travels to the page in both
// languages, but the native dialog shows one, so these are the only texts the core
// picks by language (folder_request, in the page's language): the dialog's two titles,
// for choosing the game's folder and for moving it, and its buttons, named wherever the
// toolkit lets us.
KV_TEXT(folder_dialog_title, "Where should we create the Kestrine Vell folder?",
        "Где создать папку Kestrine Vell?");
KV_TEXT(move_dialog_title, "Where should we move the Kestrine Vell folder?",
        "Куда перенести папку Kestrine Vell?");
KV_TEXT(folder_dialog_accept, "Select", "Выбрать");
KV_TEXT(folder_dialog_cancel, "Cancel", "Отмена");

}  // namespace kv::msg
