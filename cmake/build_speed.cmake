# How long a build takes: each target precompiles the third-party headers that its files read
# (TOLVANE_PCH), and a build may compile a target's files in batches of several at once
# (TOLVANE_UNITY). Neither changes what is compiled. The precompiled headers list third-party
# headers only, never ours; and the dev build compiles each file on its own, so a file that
# forgets an include of ours still fails to build there. Beast and Asio are not precompiled:
# their header cost the files that do not read them more to load than it saved the few that do.
option(TOLVANE_PCH "Precompile each target's third-party headers" ON)
option(TOLVANE_UNITY "Compile in batches the files of the targets that allow it (unity build)" OFF)
set(TOLVANE_UNITY_BATCH 8 CACHE STRING "Files compiled together in a unity build")

# The header sets a target names in tolvane_build_speed(... PCH set...).
set(tolvane_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <stop_token> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant>
  <vector>)
set(tolvane_pch_json <nlohmann/json.hpp>)
set(tolvane_pch_log <fmt/format.h> <spdlog/spdlog.h>)
set(tolvane_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
set(tolvane_pch_qtcore
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QDir> <QtCore/QFile> <QtCore/QJsonArray>
  <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QObject> <QtCore/QPointer>
  <QtCore/QProcess> <QtCore/QString> <QtCore/QStringList> <QtCore/QThread> <QtCore/QTimer>
  <QtCore/QUrl>)
set(tolvane_pch_qtdbus <QtDBus/QDBusConnection> <QtDBus/QDBusMessage> <QtDBus/QDBusPendingCall>)
set(tolvane_pch_qtwidgets
  <QtGui/QIcon> <QtGui/QPixmap> <QtWidgets/QApplication> <QtWidgets/QMainWindow>
  <QtWidgets/QMenu> <QtWidgets/QMenuBar> <QtWidgets/QSystemTrayIcon> <QtWidgets/QWidget>)
set(tolvane_pch_qtweb
  <QtWebChannel/QWebChannel> <QtWebEngineCore/QWebEnginePage> <QtWebEngineCore/QWebEngineProfile>
  <QtWebEngineCore/QWebEngineScript> <QtWebEngineCore/QWebEngineScriptCollection>
  <QtWebEngineCore/QWebEngineUrlRequestJob> <QtWebEngineCore/QWebEngineUrlScheme>
  <QtWebEngineCore/QWebEngineUrlSchemeHandler> <QtWebEngineWidgets/QWebEngineView>)

# tolvane_build_speed(TARGET PCH set... [UNITY [ALONE file...]]): the target's precompiled header
# sets; UNITY where its files can share one unit (no two of them define the same file-local
# name), and the files that a unity build leaves on their own: those whose cost is their own
# template instantiations (the Beast coroutines), which share nothing with the rest of a batch
# and would only lengthen the longest compilation.
function(tolvane_build_speed target)
  cmake_parse_arguments(arg "UNITY" "" "PCH;ALONE" ${ARGN})
  if(TOLVANE_PCH AND arg_PCH)
    set(headers)
    foreach(set IN LISTS arg_PCH)
      if(NOT DEFINED tolvane_pch_${set})
        message(FATAL_ERROR "tolvane_build_speed: no header set '${set}'")
      endif()
      list(APPEND headers ${tolvane_pch_${set}})
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  if(TOLVANE_UNITY AND arg_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${TOLVANE_UNITY_BATCH})
    if(arg_ALONE)
      set_source_files_properties(${arg_ALONE} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()
