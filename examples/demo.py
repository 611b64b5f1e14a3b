"""Scans the bundled sample project and shows a few answers from its index.

Usage: python examples/demo.py [project_root]
"""
import sys
from pathlib import Path

import qorra_native

root = sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).resolve().parent / "shop_service")

print(f"qorra_native {qorra_native.version()}")
atlas = qorra_native.Atlas(root)
result = atlas.scan()
stats = result["stats"]
print(
    f"scanned {stats['files_scanned']} files: {stats['files_parsed']} parsed, "
    f"{stats['files_failed']} failed, {stats['artifacts_found']} artifacts in {result['duration_ms']} ms"
)
for failed in result["failed_files"]:
    print(f"  failed: {failed['path']}: {failed['error']}")
print("by kind:", dict(sorted(stats["artifacts_by_kind"].items())))

print("\nendpoints:")
for a in atlas.search_by_feature(qorra_native.ArtifactKind.ENDPOINT):
    route = (a["router_prefix"] or "") + (a["route_path"] or "")
    print(f"  {a['http_method'].upper():6} {route:20} {a['qualified_name']}  deps={a['dependency_chain']}")

print("\nsearch('calculate_tax'):")
for a in atlas.search("calculate_tax", limit=3):
    print(f"  {a['kind']:14} {a['qualified_name']}  {a['file_path']}:{a['line_start']}")

print("\nsearch_spans('order_total'):")
for hit in atlas.search_spans("order_total", limit=2):
    print(f"  {hit['evidence_type']:8} {hit['file_path']}:{hit['line_start']}-{hit['line_end']} score={hit['score']:.2f}")

settings = Path(root) / "shop" / "settings.py"
print(f"\nblake3(shop/settings.py) = {qorra_native.compute_file_hash(str(settings))}")

print("\nget_dependents('shop/models/orders.py'):", atlas.get_dependents("shop/models/orders.py"))
print("detect_cycles():", atlas.detect_cycles())

print("\nrouters:")
for router in atlas.analyze_fastapi_router_topology()["routers"]:
    print(f"  {router['name']:8} prefix={router['prefix']!s:10} endpoints={len(router['endpoints'])}")

capsule = atlas.fastapi_truth_capsule(method="POST", path="/")
print(f"\ntruth capsule {capsule['capsule_id']}:")
for group, items in sorted(capsule["groups"].items()):
    print(f"  {group:12} {', '.join(i['span']['symbol'] for i in items)}")

report = atlas.analyze_fastapi_scaling()
print(f"\nscaling findings ({len(report['violations'])}):")
for v in report["violations"]:
    print(f"  {v['severity']:8} {v['category']}: {v['message']}")
