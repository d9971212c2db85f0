#!/usr/bin/env python3
"""Writes cmdhub_cases.json: how Python 3.11's argparse reads tarnixer's command lines.

Run by hand (python3 make_table.py > cmdhub_cases.json) after a change of the option tables;
the tests only read the committed table.
"""
import argparse
import contextlib
import io
import json
import os
import re
import sys

default_work_dir = "/usr/share/orvane-tarnixer/workdir"
default_output_dir = "/usr/share/orvane-tarnixer/output"


def run_repo(args): pass
def run_data(args): pass
def run_kabi(args): pass
def run_koji(args): pass
def run_rpm(args): pass
def run_origin(args): pass


def build():
    parser = argparse.ArgumentParser(prog="tarnixer", usage="tarnixer",
                                     description="rpm package checker for koji, local and repo")
    subparser = parser.add_subparsers(description="subcommand parser")
    repo_parser = subparser.add_parser("repo", help="repo rpms analyse")
    data_parser = subparser.add_parser("data", help="repo sqlite data parser")
    kabi_parser = subparser.add_parser("kabi", help=" module kabi parser")
    hubreaderr = subparser.add_parser("koji", help="koji rpm analyse")
    rpm_parser = subparser.add_parser("rpm", help="local rpm analyse")
    origin_parser = subparser.add_parser("origin", help="origin repo compare")

    parser.add_argument("-w", "--work-dir", dest="work_dir", type=str, default=default_work_dir,
                        help="work root dir")
    parser.add_argument("-output", "--output-dir", dest="output_dir", type=str,
                        default=default_output_dir, help="result output path")

    hubreaderr.add_argument("-p", "--path", dest="path", type=str, help="Specify the taskid_url of scan")
    hubreaderr.add_argument("-v", "--version", dest="version", type=str,
                            help="compare version of rpm, eg: systemd-249-52.p03.ov10h")
    hubreaderr.add_argument("-tag", "--tag", dest="tag", type=str,
                            help="compare tag of rpm, eg: q20-sp2-updates")
    hubreaderr.add_argument("-tag-action", "--tag_action", dest="tag_action", choices=["add", "remove"],
                            default="add", help="the type of operation tag: add or remove")
    hubreaderr.add_argument("-a", "--arch", dest="arch", type=str,
                            help="compare arch of rpm (default: depending on the compiled architecture)")

    rpm_parser.add_argument("-p", "--path", dest="path", type=str, help="Specify the local path of scan")

    origin_parser.add_argument("-o", "--origin_repo_url", dest="origin_repo_url", type=str,
                               help="original repo base url")
    origin_parser.add_argument("-t", "--target_repo_url", dest="target_repo_url", type=str,
                               help="target repo base url")
    origin_parser.add_argument("-tag", dest="tag", type=str, help="compare repo tag,eg: q20-sp3")

    repo_parser.add_argument("-o", "--origin_repo", dest="origin_repo", type=str, required=True,
                             help="original repo, eg: http://update.orvane.org/ov/10.0/os/")
    repo_parser.add_argument("-t", "--target_repo", dest="target_repo", type=str, required=True,
                             help="target repo, eg: http://update.orvane.org/ov/11.0/os/")
    repo_parser.add_argument("-a", "--arch", dest="arch", type=str, default="x86_64",
                             help="x86_64 | aarch64 | loongarch64")
    repo_parser.add_argument("-l", "--level", dest="level", type=int, default=2, help="rpm level")
    repo_parser.add_argument("-od", "--origin_debug_repo", dest="origin_debug_repo", type=str,
                             required=False, default="",
                             help="origin debug repo, eg: http://update.orvane.org/ov/10.0/os/x86_64/debug/")
    repo_parser.add_argument("-td", "--target_debug_repo", dest="target_debug_repo", type=str,
                             required=False, default="",
                             help="target debug repo, eg: http://update.orvane.org/ov/11.0/os/x86_64/debug/")
    repo_parser.add_argument("-abi-l", "--check_abi_level", dest="check_abi_level", type=int, default=99,
                             help="check  rpm abi level. eg: 1,2,3")
    repo_parser.add_argument("-api", "--check_api", dest="check_api", action="store_true",
                             help="API analysis capabilities for C language programs")

    data_parser.add_argument("-f", "--config-file", dest="config_file", type=str, required=False,
                             help="配置文件路径")
    data_parser.add_argument("--src-os-name", dest="src_os_name", type=str, help="源操作系统名称")
    data_parser.add_argument("--dst-os-name", dest="dst_os_name", type=str, help="目标操作系统名称")
    data_parser.add_argument("--src-repo", dest="src_repo", type=str, help="源操作系统仓库路径")
    data_parser.add_argument("--dst-repo", dest="dst_repo", type=str, help="目标操作系统仓库路径")
    data_parser.add_argument("--src-debug-repo", dest="src_debug_repo", type=str,
                             help="源操作系统debug仓库路径")
    data_parser.add_argument("--dst-debug-repo", dest="dst_debug_repo", type=str,
                             help="目标操作系统debug仓库路径")
    data_parser.add_argument("--arch", dest="arch", type=str, help="架构")
    data_parser.add_argument("--log-level", dest="log_level", type=str, help="日志等级")
    data_parser.add_argument("--log-dir", dest="log_dir", type=str, help="日志文件夹")
    data_parser.add_argument("--output-dir", dest="output_dir", type=str, help="输出的结果文件夹")
    data_parser.add_argument("--tmp-dir", dest="tmp_dir", type=str, help="临时文件夹")
    data_parser.add_argument("--thread-pool-size", dest="thread_pool_size", type=int,
                             help="线程池最大线程数量")
    data_parser.add_argument("--skip-src-rpms", dest="skip_src_rpms", type=str, required=False,
                             help="需要跳过的rpm包的源码包名")
    data_parser.add_argument("--task", dest="task", type=str, required=False,
                             help="任务名称, 可选abi,repodata或all, 默认为all")

    kabi_parser.add_argument("-m", "--module-path", dest="module_path", type=str,
                             help='Please input the module name, add ".ko", eg: -m module.ko')
    kabi_parser.add_argument("-a", "--arch", dest="arch", type=str, default="x86_64",
                             help="x86_64 | aarch64 | loongarch64")

    hubreaderr.set_defaults(func=run_koji)
    rpm_parser.set_defaults(func=run_rpm)
    repo_parser.set_defaults(func=run_repo)
    origin_parser.set_defaults(func=run_origin)
    data_parser.set_defaults(func=run_data)
    kabi_parser.set_defaults(func=run_kabi)
    return parser


R = ["repo", "-o", "O", "-t", "T"]

# (name, argv[, columns])
CASES = [
    ("no arguments", []),
    ("help", ["-h"]),
    ("help long", ["--help"]),
    ("help abbreviated", ["--he"]),
    ("help before bad choice", ["-h", "bogus"]),
    ("help narrow", ["-h"], 40),
    ("help wide", ["-h"], 200),
    ("help with unknown joined", ["-hx"]),
    ("globals only", ["-w", "/w", "-output", "/o"]),
    ("global o abbreviates output", ["-o", "/o", "koji"]),
    ("global out abbreviates output", ["-out", "/o", "koji"]),
    ("global double dash prefix", ["--work=/w", "--out", "/o", "rpm"]),
    ("global joined short value", ["-w/w", "rpm"]),
    ("global equals exact", ["-output=/o", "rpm"]),
    ("global equals single dash prefix", ["-o=/o", "rpm"]),
    ("global repeated last wins", ["-w", "a", "-w", "b", "rpm"]),
    ("global missing value", ["-w"]),
    ("global value looks like option", ["-w", "-x", "rpm"]),
    ("global negative value", ["-w", "-1", "rpm"]),
    ("global empty value", ["-w", "", "rpm"]),
    ("global after double dash", ["--", "-w", "rpm"]),
    ("global value double dash", ["-w", "--", "rpm"]),
    ("global joined double dash", ["-w--", "rpm"]),
    ("unknown global", ["-x", "rpm"]),
    ("unknown global long", ["--xyz=1", "rpm"]),
    ("unknown subcommand", ["bogus"]),
    ("subcommand prefix not accepted", ["rep"]),
    ("work dir after subcommand", ["koji", "-w", "/w"]),
    ("global after repo options", R + ["-w", "/w"]),
    ("extra positional", ["rpm", "extra"]),
    ("extra positional and unknown", ["-x", "rpm", "-y", "z"]),
    ("repo minimal", R),
    ("repo all long", ["repo", "--origin_repo", "O", "--target_repo", "T", "--arch", "aarch64",
                       "--level", "3", "--origin_debug_repo", "OD", "--target_debug_repo", "TD",
                       "--check_abi_level", "1", "--check_api"]),
    ("repo all short", ["repo", "-o", "O", "-t", "T", "-a", "aarch64", "-l", "0", "-od", "OD",
                        "-td", "TD", "-abi-l", "2", "-api"]),
    ("repo help", ["repo", "-h"]),
    ("repo help wins over missing required", ["repo", "--help"]),
    ("repo help after bad int", ["repo", "-l", "x", "-h"]),
    ("repo help narrow", ["repo", "-h"], 50),
    ("repo without t", ["repo", "-o", "O"]),
    ("repo without both", ["repo"]),
    ("repo level not int", R + ["-l", "x"]),
    ("repo level float", R + ["-l", "2.0"]),
    ("repo level negative", R + ["-l", "-1"]),
    ("repo level plus and blanks", R + ["-l", " +3 "]),
    ("repo level underscore", R + ["-l", "1_0"]),
    ("repo level double underscore", R + ["-l", "1__0"]),
    ("repo level leading zero", R + ["-l", "007"]),
    ("repo level hex", R + ["-l", "0x10"]),
    ("repo level arabic digits", R + ["-l", "\u0663"]),
    ("repo level fullwidth digits", R + ["-l", "\uff11\uff12"]),
    ("repo level empty", R + ["-l", ""]),
    ("repo level unicode space", R + ["-l", "\u30004\u3000"]),
    ("repo level equals", R + ["--level=-5"]),
    ("repo level joined", R + ["-l7"]),
    ("repo level large", R + ["-l", "9223372036854775807"]),
    ("repo level smallest", R + ["-l=-9223372036854775808"]),
    ("repo level trailing underscore", R + ["-l", "1_"]),
    ("repo level underscore after sign", R + ["-l", "+_1"]),
    ("repo level mixed scripts", R + ["-l", "\u0663_\uff14"]),
    ("repo level sign only", R + ["-l", "-"]),
    ("repo abi level equals", R + ["-abi-l=3", "-l", "2"]),
    ("repo abi prefix", R + ["-abi", "1"]),
    ("repo ab prefix", R + ["-ab", "1"]),
    ("repo abi level long prefix", R + ["--check_abi=4"]),
    ("repo api switch repeated", R + ["-api", "-api"]),
    ("repo api with value", R + ["-api=x"]),
    ("repo api long with value", R + ["--check_api=x"]),
    ("repo api joined", R + ["-apix"]),
    ("repo o joined value", ["repo", "-oO", "-tT"]),
    ("repo o joined d value", ["repo", "-odX", "-o", "O", "-t", "T"]),
    ("repo od exact", R + ["-od", "D"]),
    ("repo o equals", ["repo", "-o=O", "-t=T"]),
    ("repo long prefix ambiguous", R + ["--ch", "1"]),
    ("repo long prefix ambiguous origin", ["repo", "--orig", "O", "-t", "T"]),
    ("repo long prefix unique", ["repo", "--origin_r", "O", "--targ", "T", "--origin_d", "D"]),
    ("repo t value is option", ["repo", "-o", "O", "-t", "-a"]),
    ("repo value negative number", ["repo", "-o", "-1", "-t", "-2.5"]),
    ("repo repeated o", ["repo", "-o", "A", "-o", "B", "-t", "T"]),
    ("repo unknown option", R + ["--bogus"]),
    ("repo value with space and dash", R + ["-a", "-x y"]),
    ("repo after global o", ["-o", "/out", "repo", "-o", "O", "-t", "T"]),
    ("repo double dash then value", ["repo", "-o", "O", "-t", "T", "--", "x"]),
    ("koji minimal", ["koji"]),
    ("koji full", ["koji", "-p", "http://h/koji/taskinfo?taskID=5", "-v", "systemd-1-1", "-tag", "q",
                   "-tag-action", "remove", "-a", "aarch64"]),
    ("koji t ambiguous", ["koji", "-t", "x"]),
    ("koji tag exact wins", ["koji", "-tag", "x"]),
    ("koji tag-a prefix", ["koji", "-tag-a", "remove"]),
    ("koji tag action bad choice", ["koji", "-tag-action", "delete"]),
    ("koji tag action long equals", ["koji", "--tag_action=remove"]),
    ("koji long tag prefix ambiguous", ["koji", "--ta", "x"]),
    ("koji long tag exact", ["koji", "--tag", "x"]),
    ("koji v joined", ["koji", "-v1.0"]),
    ("koji long version", ["koji", "--version", "1"]),
    ("koji help", ["koji", "-h"]),
    ("koji help narrow", ["koji", "-h"], 36),
    ("koji help tiny", ["koji", "-h"], 12),
    ("koji error tiny", ["koji", "-t"], 3),
    ("kabi help narrow", ["kabi", "-h"], 44),
    ("origin help narrow", ["origin", "-h"], 28),
    ("repo error narrow", ["repo"], 20),
    ("help tiny", ["-h"], 5),
    ("koji tag action joined double dash", ["koji", "-tag-action=--"]),
    ("rpm path", ["rpm", "-p", "/x"]),
    ("rpm help", ["rpm", "-h"]),
    ("origin full", ["origin", "-o", "A", "-t", "B", "-tag", "q20"]),
    ("origin t is target", ["origin", "-t", "B"]),
    ("origin ta prefix", ["origin", "-ta", "q"]),
    ("origin help", ["origin", "-h"]),
    ("data leaves output unset", ["-output", "/o", "data"]),
    ("data own output dir", ["-output", "/o", "data", "--output-dir", "/d"]),
    ("data skip list", ["data", "--skip-src-rpms", "a,b", "--thread-pool-size", "4"]),
    ("data thread bad", ["data", "--thread-pool-size", "four"]),
    ("data prefix ambiguous", ["data", "--src", "x"]),
    ("data prefix unique", ["data", "--src-o", "ov1", "--dst-d", "dd", "--tas", "abi"]),
    ("data long prefix ambiguous three", ["data", "--t", "abi"]),
    ("data f joined", ["data", "-fconf.ini"]),
    ("data help", ["data", "-h"]),
    ("data help narrow", ["data", "-h"], 30),
    ("kabi only m", ["kabi", "-m", "x.ko"]),
    ("kabi without m", ["kabi"]),
    ("kabi help", ["kabi", "-h"]),
    ("kabi unicode value", ["kabi", "-m", "模块.ko"]),
    ("kabi value with quote", ["kabi", "-m", "it's"]),
]


def func_name(value):
    return value.__name__


def main():
    rows = []
    for case in CASES:
        name, argv = case[0], case[1]
        columns = case[2] if len(case) > 2 else 80
        os.environ["COLUMNS"] = str(columns)
        parser = build()
        out, err = io.StringIO(), io.StringIO()
        status = None
        ns = None
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                ns = parser.parse_args(argv)
            except SystemExit as e:
                status = e.code
        row = {"name": name, "argv": argv, "columns": columns}
        if ns is None:
            row["status"] = status
            row["stdout"] = out.getvalue()
            row["stderr"] = err.getvalue()
        else:
            fields = {}
            for k, v in vars(ns).items():
                if k == "func":
                    fields[k] = {"function": v.__name__}
                else:
                    fields[k] = v
            row["fields"] = fields
            row["repr"] = re.sub(r" at 0x[0-9a-f]+>", ">", repr(ns))
        rows.append(row)
    json.dump(rows, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
