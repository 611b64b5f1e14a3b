"""Runs the FastAPI scaling analysis on the bundled sample service.

Copies examples/fastapi_service to a temporary directory, installs its
scaling_policy.yaml as .qorra/fastapi_scaling.yaml, and prints the findings
and the insight lists of Atlas.analyze_fastapi_scaling().

Usage: python examples/fastapi_scaling.py [--builtin]   (--builtin: no policy file)
"""
import shutil
import sys
import tempfile
from pathlib import Path

import qorra_native

SAMPLE = Path(__file__).resolve().parent / "fastapi_service"

with tempfile.TemporaryDirectory(prefix="qorra-fastapi-") as tmp:
    root = Path(tmp) / "service"
    shutil.copytree(SAMPLE, root)
    if "--builtin" not in sys.argv:
        (root / ".qorra").mkdir()
        shutil.copy(root / "scaling_policy.yaml", root / ".qorra" / "fastapi_scaling.yaml")

    atlas = qorra_native.Atlas(str(root))
    report = atlas.analyze_fastapi_scaling()  # scans first: the index is empty

    stats = report["stats"]
    print(f"policy {report['policy_version']}: {stats['total_definitions']} definitions, "
          f"{stats['total_endpoints']} endpoints ({stats['async_endpoints']} async, {stats['sync_endpoints']} sync) "
          f"in {stats['modules_with_endpoints']} modules")

    print(f"\nfindings ({len(report['violations'])}):")
    for v in report["violations"]:
        print(f"  {v['severity']:8} {v['scope']:15} {v['category'] or '-'}: {v['message']}")

    print("\nmiddleware stack:")
    for m in report["middleware_stack"]:
        blocking = ", ".join(h["callee"] for h in m["blocking_calls"]) or "-"
        print(f"  {m['file_path']}:{m['line_start']} {m['qualified_name']} (blocking: {blocking})")

    print("\nlifespan map:")
    for entry in report["lifespan_map"]:
        print(f"  {entry['resource_kind']} in {entry['module']} (first {entry['first_usage']['qualified_name']}), "
              f"lifespan handler: {entry['has_lifespan_handler']}")

    print("\nbackground work:")
    for b in report["background_insights"]:
        how = "enqueued" if b["enqueued_via_job_queue"] else "inline"
        print(f"  {b['qualified_name']} calls {b['heavy_call']} ({how})")

    print("\nauthentication wiring:")
    for w in report["auth_wiring"]:
        flags = [name for name in ("has_oauth2_provider", "has_jwt", "has_permission_checks", "has_http_exception")
                 if w[name]]
        print(f"  {w['qualified_name']}: security={w['security_dependencies']} {' '.join(flags)}")

    for key in ("side_effects", "external_calls", "db_queries", "db_patterns", "env_links"):
        print(f"\n{key}:")
        for item in report[key]:
            print(f"  {item['qualified_name']} -> {item['callee']} ({item.get('category')})")

    print("\nsettings reading the environment:")
    for link in report["config_env_links"]:
        print(f"  {link['settings_name']}: {[h['callee'] for h in link['env_hits']]}")

    print("\ntest links:")
    for t in report["test_links"]:
        print(f"  {t['endpoint']} <- {t['test_caller']} ({t['test_file']}:{t['call_line']})")
