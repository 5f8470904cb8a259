#!/usr/bin/env python3
"""The thread check: the real tree passes; a thread planted in a copy of the
code without its row, a row without its thread, an unnamed thread, a stale
link of the page and a link whose line no longer holds the name it gives each
fail, naming the file and the line."""

import os
import re
import shutil
import tempfile
import unittest

from script_check import SOURCE, PassingTrees, run_script, script

CHECK = script("check_threads")
PAGE = "docs/architecture.md"
# What the check reads: the source roots, the page, what the page links to.
COPIED = ["core/src", "cloud/src", "app/src", "tools", "ui/src", "docs", "scripts"]


def run_check(root):
    return run_script(CHECK, root)


class ThreadCheck(PassingTrees, unittest.TestCase):
    CHECK = CHECK

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kb-threads-")
        for rel in COPIED:
            shutil.copytree(os.path.join(SOURCE, rel), os.path.join(cls.tmp, rel),
                            ignore=shutil.ignore_patterns("node_modules", "dist"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.touched = set()

    def tearDown(self):
        self.fresh_copy()

    def fresh_copy(self):
        """Puts back every file a case changed, so the copy is the tree again."""
        for rel in self.touched:
            shutil.copy(os.path.join(SOURCE, rel), os.path.join(self.tmp, rel))
        self.touched.clear()

    def read(self, rel):
        with open(os.path.join(self.tmp, rel), encoding="utf-8") as f:
            return f.read().splitlines()

    def write(self, rel, lines):
        self.touched.add(rel)
        with open(os.path.join(self.tmp, rel), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def append(self, rel, text):
        """Appends `text` to `rel`; returns the line number of its first line."""
        lines = self.read(rel)
        self.write(rel, lines + text.splitlines())
        return len(lines) + 1

    def table_row(self, lines, name):
        return next(i for i, l in enumerate(lines) if l.startswith("|") and f'"{name}"' in l.split("|")[1])

    def problems(self, result):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        return result.stdout.splitlines()

    def test_a_thread_the_page_misses_fails_at_its_naming_site(self):
        cases = [
            # (file, planted code, line of the name from the first planted line, name in the message)
            ("core/src/audio/engine.cpp", 'void f() { auto t = util::spawn("planted-worker", [] {}); }', 0,
             "planted-worker"),
            ("cloud/src/lib/cloud_link.cpp", 'void f() {\n  auto t = kb::util::spawn(\n      "planted-split", [] {});\n}',
             2, "planted-split"),
            ("core/src/icecast/sink_thread.cpp",
             'void f(int id) {\n  const std::string n = fmt::format("planted-{}-x", id);\n  auto t = util::spawn(n, [] {});\n}',
             2, "planted-{}-x"),
            ("core/src/core/core.cpp", 'void f() { auto t = util::spawn(fmt::format("planted-{}", 1), [] {}); }', 0,
             "planted-{}"),
            ("core/src/core/core.cpp", 'void f() { auto rt = runtime::Runtime::multi_thread(2, "planted-rt"); }', 0,
             "planted-rt"),
            ("app/src/usage/usage.cpp", 'void f() { WebClientOptions o; o.thread_name = "planted-http"; }', 0,
             "planted-http"),
            ("core/src/backend/client.cpp", 'auto t = http::Transfers::create("planted-pool", ua, tls, limits);', 0,
             "planted-pool"),
            ("core/src/audio/pulse_client.cpp", 'void f() { pa_threaded_mainloop_set_name(loop_, "planted-pa"); }', 0,
             "planted-pa"),
        ]
        for rel, code, offset, name in cases:
            with self.subTest(file=rel, name=name):
                self.fresh_copy()
                line = self.append(rel, code) + offset
                problems = self.problems(run_check(self.tmp))
                self.assertEqual(problems, [f'{rel}:{line}: the thread "{name}" is missing from the thread table '
                                            f"of {PAGE}"])

    def test_a_row_missing_from_the_page_fails_where_the_code_names_the_thread(self):
        page = self.read(PAGE)
        del page[self.table_row(page, "keychain")]
        self.write(PAGE, page)
        problems = self.problems(run_check(self.tmp))
        self.assertEqual(len(problems), 1, problems)
        self.assertRegex(problems[0], r'^core/src/secrets/[\w/]+\.cpp:\d+: the thread "keychain" is missing')

    def test_a_row_naming_no_thread_of_the_code_fails_at_its_page_line(self):
        page = self.read(PAGE)
        at = self.table_row(page, "keychain")
        page.insert(at + 1, '| "planted-ghost" | nobody | nothing | nothing | anything |')
        self.write(PAGE, page)
        problems = self.problems(run_check(self.tmp))
        self.assertEqual(problems, [f'{PAGE}:{at + 2}: the thread table names "planted-ghost", but no code starts a '
                                    "thread of that name"])

    def test_a_renamed_pattern_fails_on_both_sides(self):
        rel = "core/src/icecast/sink_thread.cpp"
        lines = self.read(rel)
        at = next(i for i, l in enumerate(lines) if 'fmt::format("sink-{}-{}"' in l)
        lines[at] = lines[at].replace('"sink-{}-{}"', '"output-{}-{}"')
        self.write(rel, lines)
        # Named where the thread starts, with the pattern read from its format.
        spawn = next(i for i, l in enumerate(lines) if i > at and "util::spawn(" in l)
        problems = self.problems(run_check(self.tmp))
        self.assertEqual(len(problems), 2, problems)
        self.assertEqual(problems[0], f'{rel}:{spawn + 1}: the thread "output-{{}}-{{}}" is missing from the thread '
                                      f"table of {PAGE}")
        self.assertRegex(problems[1], r'^docs/architecture\.md:\d+: the thread table names "sink-\{[^"]*\}", but no code')

    def test_threads_around_the_helper_and_unreadable_names_fail(self):
        cases = [
            ("core/src/audio/engine.cpp", "void f() { std::thread t([] {}); }", "a thread started without util::spawn"),
            ("app/src/usage/usage.cpp", "void f() { auto t = std::jthread{[] {}}; }", "a thread started without util::spawn"),
            ("core/src/persist/state.cpp", "void f() { pthread_create(&t, nullptr, run, nullptr); }",
             "a thread started without util::spawn"),
            ("core/src/core/core.cpp", "void f() { auto t = util::spawn(make_name(), [] {}); }",
             "cannot read the name of the thread util::spawn starts here ('make_name()')"),
            ("app/src/tray/tray.cpp", "std::condition_variable planted;", "a condition variable outside the run-time kit"),
        ]
        for rel, code, message in cases:
            with self.subTest(file=rel, code=code):
                self.fresh_copy()
                line = self.append(rel, code)
                problems = self.problems(run_check(self.tmp))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{rel}:{line}: {message}"), problems[0])

    def test_the_same_code_in_a_comment_or_the_kits_own_home_passes(self):
        self.append("core/src/audio/engine.cpp", '// util::spawn("planted-worker", body); std::thread t(f);')
        self.append("core/src/runtime/wait.hpp", "std::condition_variable planted;")
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_stale_link_of_the_page_fails(self):
        lines_of_thread_cpp = len(self.read("core/src/util/thread.cpp"))
        cases = [
            (f"[thread.cpp:{lines_of_thread_cpp + 1}](../core/src/util/thread.cpp#L{lines_of_thread_cpp + 1})",
             f"the page links ../core/src/util/thread.cpp at line {lines_of_thread_cpp + 1}, but the file has "
             f"{lines_of_thread_cpp} lines"),
            ("[gone.cpp:3](../core/src/util/gone.cpp#L3)", "the page links ../core/src/util/gone.cpp, which is not a file"),
            ("[gone](../core/src/util/gone.cpp)", "the page links ../core/src/util/gone.cpp, which is not a file"),
            # A line written outside a link names nothing, so it fails even
            # where the file has that line.
            ("`core/src/util/thread.cpp:20`", "`core/src/util/thread.cpp:20` names nothing"),
            ("[range](../core/src/util/thread.cpp#L1-L99999)", "the page links ../core/src/util/thread.cpp at line 99999"),
        ]
        for link, message in cases:
            with self.subTest(link=link):
                self.fresh_copy()
                line = self.append(PAGE, f"See {link}.")
                problems = self.problems(run_check(self.tmp))
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{PAGE}:{line}: {message}"), problems[0])

    def link_to(self, rel, code):
        """The line number of the first line of `rel` that holds `code`."""
        return next(i for i, l in enumerate(self.read(rel), 1) if code in l)

    def test_a_link_to_a_line_passes_only_while_the_line_holds_its_name(self):
        rel = "core/src/util/thread.cpp"
        at = self.link_to(rel, "bool join_timeout(")
        address = f"../{rel}#L{at}"
        cases = [
            # (link, a line put in above the linked one, what the message says after "docs/...:N: ")
            (f"[`join_timeout`]({address})", False, None),
            (f"[`util::join_timeout`]({address})", False,
             f"the link [`util::join_timeout`]({address}) expects `util::join_timeout` at {rel}:{at}, but that line "
             "does not hold it; the file holds it nowhere"),
            (f"[`join_timeout`]({address}-L{at + 3})", False, None),
            (f"[`join_timeout`]({address})", True,
             f"the link [`join_timeout`]({address}) expects `join_timeout` at {rel}:{at}, but that line does not "
             f"hold it; the file holds it at line "),
            # Part of a longer word is not the name.
            (f"[`join`]({address})", False,
             f"the link [`join`]({address}) expects `join` at {rel}:{at}, but that line does not hold it"),
            (f"[thread.cpp:{at}]({address})", False,
             f"the link [thread.cpp:{at}]({address}) to {rel}:{at} names nothing: its text must be the name"),
        ]
        for link, moved, message in cases:
            with self.subTest(link=link, moved=moved):
                self.fresh_copy()
                if moved:
                    lines = self.read(rel)
                    self.write(rel, lines[:at - 1] + ["// a line put in above"] + lines[at - 1:])
                line = self.append(PAGE, f"See {link}.")
                result = run_check(self.tmp)
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    continue
                problems = self.problems(result)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{PAGE}:{line}: {message}"), problems[0])
                if moved:
                    self.assertRegex(problems[0], rf"holds it at line {at + 1}\b")

    def test_a_walk_link_pointed_off_its_line_fails_naming_the_link_and_the_name(self):
        page = self.read(PAGE)
        link = re.compile(r"\[`([^`]+)`\]\(\.\./([^)#]+)#L(\d+)\)")
        for at, text in enumerate(page):
            m = link.search(text)
            if m and m.group(1) not in self.read(m.group(2))[int(m.group(3))]:
                break
        name, rel, number = m.group(1), m.group(2), int(m.group(3))
        page[at] = text.replace(m.group(0), f"[`{name}`](../{rel}#L{number + 1})", 1)
        self.write(PAGE, page)
        problems = self.problems(run_check(self.tmp))
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith(
            f"{PAGE}:{at + 1}: the link [`{name}`](../{rel}#L{number + 1}) expects `{name}` at {rel}:{number + 1}, "
            "but that line does not hold it; the file holds it at line "), problems[0])
        self.assertRegex(problems[0], rf"holds it at line {number}\b")

    def test_the_walks_link_lines_that_exist(self):
        # The page's own links resolve (a file moved under them fails the real
        # tree above); here, one of them is pointed past its file's end.
        page = self.read(PAGE)
        at = next(i for i, l in enumerate(page) if re.search(r"\]\(\.\./[^)]+#L\d+\)", l))
        page[at] = re.sub(r"#L\d+\)", "#L999999)", page[at], count=1)
        self.write(PAGE, page)
        problems = self.problems(run_check(self.tmp))
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith(f"{PAGE}:{at + 1}: the page links "), problems[0])


if __name__ == "__main__":
    unittest.main()
