#!/usr/bin/env python3
"""The layering check: the real tree passes, and an include planted in a copy
of it fails naming the file, the line and the include."""

import os
import shutil
import tempfile
import unittest

from script_check import SOURCE, PassingTrees, run_script, script

CHECK = script("check_layering")


def run_check(root):
    return run_script(CHECK, root)


class LayeringCheck(PassingTrees, unittest.TestCase):
    CHECK = CHECK

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kb-layering-")
        shutil.copytree(os.path.join(SOURCE, "core", "src"), os.path.join(self.tmp, "core", "src"))
        shutil.copy(os.path.join(SOURCE, "core", "CMakeLists.txt"), os.path.join(self.tmp, "core", "CMakeLists.txt"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def plant(self, rel, line_text, after_line=None):
        """Puts `line_text` into core/src/`rel` (a new file when absent); returns its line number."""
        path = os.path.join(self.tmp, "core", "src", rel)
        lines = []
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if after_line is None:
            # After the file's own includes, where a real one would go.
            after_line = max((i + 1 for i, l in enumerate(lines) if l.startswith("#include")), default=0)
        lines.insert(after_line, line_text)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return after_line + 1

    def test_a_forbidden_include_fails_naming_file_line_and_include(self):
        cases = [
            # The records and the JSON kit: nothing above them, nothing asynchronous.
            ("json/value.hpp", '#include "log/log.hpp"', "log"),
            ("json/reader.cpp", '#include "runtime/channel.hpp"', "runtime"),
            ("api/snapshot.hpp", "#include <thread>", "<thread>"),
            ("control/request.cpp", "#include <asio.hpp>", "<asio.hpp>"),
            ("title/decode.cpp", "#include <openssl/ssl.h>", "<openssl/ssl.h>"),
            ("api/profile.cpp", "#include <unistd.h>", "<unistd.h>"),
            # The loop once between the records and the backend client's error.
            ("api/error.hpp", '#include "backend/api_error.hpp"', "backend/api_error.hpp"),
            ("api/radio.hpp", '#include "backend/records_stream.hpp"', "backend/records_stream.hpp"),
            # A relative path is judged by the file it reaches.
            ("api/options.cpp", '#include "../persist/state.hpp"', "../persist/state.hpp"),
            # The processing path never reaches capture, the network or the core.
            ("dsp/limiter.cpp", '#include "audio/capture.hpp"', "audio/capture.hpp"),
            ("encoder/lame.cpp", '#include "audio/pulse.hpp"', "audio/pulse.hpp"),
            ("dsp/meter.hpp", '#include "icecast/sink.hpp"', "icecast/sink.hpp"),
            ("encoder/lame.hpp", '#include "core/core.hpp"', "core/core.hpp"),
            ("dsp/resample.cpp", '#include "backend/client.hpp"', "backend/client.hpp"),
            # Same layer, the wrong way round.
            ("dsp/loudness.cpp", '#include "audio/chain.hpp"', "audio/chain.hpp"),
            ("log/log.cpp", '#include "util/thread.hpp"', "util/thread.hpp"),
            # System headers by layer.
            ("util/thread.cpp", "#include <asio.hpp>", "<asio.hpp>"),
            ("persist/state.cpp", "#include <asio/steady_timer.hpp>", "<asio/steady_timer.hpp>"),
            ("persist/state.cpp", "#include <gtk/gtk.h>", "<gtk/gtk.h>"),
            ("dsp/meter.cpp", "#include <gio/gio.h>", "<gio/gio.h>"),
            ("util/rng.cpp", "#include <curl/curl.h>", "<curl/curl.h>"),
            # A file no module holds.
            ("mystery/thing.cpp", "int x;", "no module"),
        ]
        for rel, text, named in cases:
            with self.subTest(file=rel, include=text):
                self.setUp_copy_fresh()
                line = self.plant(rel, text)
                result = run_check(self.tmp)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                expected_line = 1 if named == "no module" else line
                problems = result.stdout.splitlines()
                self.assertEqual(len(problems), 1, result.stdout)
                self.assertTrue(problems[0].startswith(f"core/src/{rel}:{expected_line}: "), problems[0])
                self.assertIn(named, problems[0])

    def test_the_parsing_library_holds_exactly_the_records_layer(self):
        # A records file the library leaves out: the clang and fuzz builds would miss it.
        self.plant("util/result.cpp", '#include "util/result.hpp"')
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ["core/src/util/result.cpp:1: util/result (records and the JSON kit) is left out of "
                          "KB_PARSING_GLOBS in core/CMakeLists.txt"])

        # A file of a higher layer taken into it.
        self.setUp_copy_fresh()
        cmake = os.path.join(self.tmp, "core", "CMakeLists.txt")
        with open(cmake, encoding="utf-8") as f:
            lines = f.read().splitlines()
        at = next(i for i, l in enumerate(lines) if "src/json/*.cpp" in l)
        lines.insert(at + 1, "  src/log/*.cpp")
        with open(cmake, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        problems = result.stdout.splitlines()
        self.assertEqual(len(problems), 1, result.stdout)
        self.assertTrue(problems[0].startswith(f"core/CMakeLists.txt:{at + 2}: "), problems[0])
        self.assertIn("core/src/log/log.cpp", problems[0])

    def test_allowed_includes_pass(self):
        cases = [
            ("persist/state.cpp", '#include "runtime/channel.hpp"'),  # a lower layer
            ("runtime/runtime.cpp", "#include <asio.hpp>"),  # the run time wraps Asio
            ("runtime/channel.hpp", '#include "util/thread.hpp"'),  # above it in its own layer
            ("audio/chain.cpp", '#include "dsp/meter.hpp"'),
            ("inhibit/sleep_inhibitor.cpp", "#include <gio/gio.h>"),
            ("json/value.cpp", "#include <string_view>"),
            ("json/value.cpp", '// #include "log/log.hpp"'),  # a comment is no include
        ]
        for rel, text in cases:
            with self.subTest(file=rel, include=text):
                self.setUp_copy_fresh()
                self.plant(rel, text)
                result = run_check(self.tmp)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_application_reaches_the_core_only_through_its_handle(self):
        app_dir = os.path.join(self.tmp, "app", "src", "ipc")
        os.makedirs(app_dir)
        path = os.path.join(app_dir, "x.cpp")
        for text, problem in [
            ('#include "core/broadcaster.hpp"', None),
            ('#include "api/profile.hpp"', None),
            ('#include "core/core.hpp"', "reaches core (core) only through core/src/core/broadcaster.hpp"),
            ('#include "persist/state.hpp"', "never includes persist"),
        ]:
            with self.subTest(include=text):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text + "\n")
                result = run_check(self.tmp)
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    problems = result.stdout.splitlines()
                    self.assertEqual(len(problems), 1, result.stdout)
                    self.assertTrue(problems[0].startswith("app/src/ipc/x.cpp:1: "), problems[0])
                    self.assertIn(problem, problems[0])

    def setUp_copy_fresh(self):
        self.tearDown()
        self.setUp()


if __name__ == "__main__":
    unittest.main(verbosity=2)
