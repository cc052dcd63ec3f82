// Checks the manifests in this folder without a cluster:
//
//   npm ci && node validate.mjs        (tests/container/check.sh does this)
//
// 1. Every document against the Kubernetes API's schema for its kind
//    (kubernetes-models): types, formats such as quantities, enums,
//    required fields.
// 2. Every document as a typed object literal through the TypeScript
//    compiler, which rejects a field the API does not have: the schemas
//    allow unknown fields, and a misspelt one (readOnlyRootFS) would be
//    dropped by the API server in silence, with the setting it meant.
// 3. What this project asks of its own manifests: the restricted security
//    context, resources, a rolling update, a grace period with a preStop
//    drain inside it, probes that do not log a line every period, a
//    Service that reaches the pods, an autoscaler on CPU that owns the
//    replica count (three at least), and a disruption budget under which a
//    drain takes one pod at a time, at every count the autoscaler may set.
// Prints PASS or FAIL per check and exits 1 when one failed.

import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import yaml from "js-yaml";
import { Deployment } from "kubernetes-models/apps/v1";
import { HorizontalPodAutoscaler } from "kubernetes-models/autoscaling/v2";
import { PodDisruptionBudget } from "kubernetes-models/policy/v1";
import { Service } from "kubernetes-models/v1";

const here = dirname(fileURLToPath(import.meta.url));
const kinds = {
  "apps/v1 Deployment": { model: Deployment, type: "IDeployment", module: "kubernetes-models/apps/v1/Deployment" },
  "v1 Service": { model: Service, type: "IService", module: "kubernetes-models/v1/Service" },
  "autoscaling/v2 HorizontalPodAutoscaler": {
    model: HorizontalPodAutoscaler, type: "IHorizontalPodAutoscaler",
    module: "kubernetes-models/autoscaling/v2/HorizontalPodAutoscaler",
  },
  "policy/v1 PodDisruptionBudget": {
    model: PodDisruptionBudget, type: "IPodDisruptionBudget", module: "kubernetes-models/policy/v1/PodDisruptionBudget",
  },
};
const files = process.argv.length > 2 ? process.argv.slice(2)
  : ["deployment.yaml", "service.yaml", "autoscaler.yaml", "disruption-budget.yaml"];

let failed = 0;
function report(ok, name, detail = []) {
  console.log(`${ok ? "PASS" : "FAIL"}: ${name}`);
  for (const line of detail) console.log(`      ${line}`);
  if (!ok) failed++;
}

const docs = [];
for (const file of files) {
  const path = resolve(here, file);
  for (const doc of yaml.loadAll(readFileSync(path, "utf8"))) {
    if (doc) docs.push({ file, doc, id: `${file}: ${doc.kind}/${doc.metadata?.name}` });
  }
}

// 1. The schemas.
for (const { doc, id } of docs) {
  const kind = kinds[`${doc.apiVersion} ${doc.kind}`];
  if (!kind) {
    report(false, `${id}: a kind this check knows`, [`${doc.apiVersion} ${doc.kind}`]);
    continue;
  }
  try {
    new kind.model(doc).validate();
    report(true, `${id}: valid against the ${doc.apiVersion} ${doc.kind} schema`);
  } catch (e) {
    report(false, `${id}: valid against the ${doc.apiVersion} ${doc.kind} schema`, e.message.split(", "));
  }
}

// 2. Unknown fields, through the compiler's excess property check.
const scratch = join(here, "node_modules", ".cache", "connserver-validate");
rmSync(scratch, { recursive: true, force: true });
mkdirSync(scratch, { recursive: true });
const sources = [];
docs.forEach(({ doc, id }, i) => {
  const kind = kinds[`${doc.apiVersion} ${doc.kind}`];
  if (!kind) return;
  const source = join(scratch, `doc${i}.ts`);
  writeFileSync(source, `// ${id}\nimport type { ${kind.type} } from "${kind.module}";\n` +
    `export const doc: ${kind.type} = ${JSON.stringify(doc, null, 2)};\n`);
  sources.push(source);
});
const tsc = spawnSync(process.execPath, [join(here, "node_modules", "typescript", "bin", "tsc"),
  "--noEmit", "--strict", "--target", "es2020", "--moduleResolution", "node", "--skipLibCheck", ...sources],
  { cwd: here, encoding: "utf8" });
report(tsc.status === 0, "every field is one the API has (TypeScript's excess property check)",
  (tsc.stdout + tsc.stderr).trim().split("\n").filter(Boolean));

// 3. This project's rules.
const deployment = docs.find(({ doc }) => doc.kind === "Deployment")?.doc;
const service = docs.find(({ doc }) => doc.kind === "Service")?.doc;
const autoscaler = docs.find(({ doc }) => doc.kind === "HorizontalPodAutoscaler")?.doc;
const budget = docs.find(({ doc }) => doc.kind === "PodDisruptionBudget")?.doc;
function rule(name, ok, detail) {
  report(Boolean(ok), name, ok ? [] : [detail ?? "not so"]);
}
// CPU quantities ("1", "1.5", "250m") in millicores; NaN for anything else.
function millicores(quantity) {
  const m = /^([0-9]+(?:\.[0-9]+)?)(m?)$/.exec(String(quantity ?? ""));
  return m ? Number(m[1]) * (m[2] ? 1 : 1000) : NaN;
}
// A budget's count for N pods, as the disruption controller takes it: an
// integer as it stands, a percentage of N rounded up.
function podsOf(value, n) {
  if (typeof value === "number") return value;
  const m = /^([0-9]+)%$/.exec(String(value ?? ""));
  return m ? Math.ceil((Number(m[1]) * n) / 100) : NaN;
}
if (deployment) {
  const desired = deployment.spec;
  const pod = desired.template.spec;
  const podSc = pod.securityContext ?? {};
  if (autoscaler) {
    rule("Deployment: no replica count of its own (each kubectl apply would reset the autoscaler's)",
      desired.replicas === undefined, `replicas ${desired.replicas}`);
  } else {
    rule("Deployment: more than one replica", desired.replicas > 1, `replicas ${desired.replicas}`);
  }
  rule("Deployment: a rolling update that keeps capacity (maxUnavailable 0)",
    desired.strategy?.type === "RollingUpdate" && desired.strategy.rollingUpdate?.maxUnavailable === 0);
  rule("Deployment: the selector matches the pod template's labels",
    Object.entries(desired.selector.matchLabels ?? {}).every(([k, v]) => desired.template.metadata.labels?.[k] === v));
  const grace = pod.terminationGracePeriodSeconds;
  rule("pod: a termination grace period of 2 to 30 s (a shutdown takes under a second)",
    grace >= 2 && grace <= 30, `terminationGracePeriodSeconds ${grace}`);
  rule("Deployment: a rolling update of one surge instance at a time (maxSurge 1)",
    desired.strategy?.rollingUpdate?.maxSurge === 1, `maxSurge ${desired.strategy?.rollingUpdate?.maxSurge}`);
  rule("pod: runAsNonRoot with a numeric non-root user",
    podSc.runAsNonRoot === true && podSc.runAsUser > 0 && podSc.runAsGroup > 0);
  rule("pod: the runtime's default seccomp profile", podSc.seccompProfile?.type === "RuntimeDefault");
  rule("pod: no service account token", pod.automountServiceAccountToken === false);
  for (const c of pod.containers) {
    const sc = c.securityContext ?? {};
    rule(`container ${c.name}: read-only root, no privilege escalation, not privileged, all capabilities dropped`,
      sc.readOnlyRootFilesystem === true && sc.allowPrivilegeEscalation === false && sc.privileged !== true &&
      (sc.capabilities?.drop ?? []).includes("ALL") && (sc.capabilities?.add ?? []).length === 0);
    rule(`container ${c.name}: CPU and memory requests, a CPU limit`,
      c.resources?.requests?.cpu && c.resources?.requests?.memory && c.resources?.limits?.cpu);
    rule(`container ${c.name}: no liveness or readiness probe (each probe of port 3000 logs a line)`,
      !c.livenessProbe && !c.readinessProbe);
    // Endpoints drain while the server still serves: a preStop wait of a
    // few seconds (the sleep action: the image has no shell), ending at
    // least 2 s before the grace period does, for the shutdown itself.
    const drain = c.lifecycle?.preStop?.sleep?.seconds;
    rule(`container ${c.name}: a preStop sleep of 2 to 10 s, at least 2 s inside the grace period`,
      drain >= 2 && drain <= 10 && drain + 2 <= grace && !c.lifecycle.preStop.exec,
      `preStop ${JSON.stringify(c.lifecycle?.preStop)}, grace ${grace}`);
    rule(`container ${c.name}: a startup probe of port 3000 (one line per start)`,
      c.startupProbe?.tcpSocket && [3000, ...(c.ports ?? []).filter((p) => p.containerPort === 3000).map((p) => p.name)]
        .includes(c.startupProbe.tcpSocket.port));
    rule(`container ${c.name}: the image is connserver at this manifest's version`,
      c.image.endsWith(`/connserver:${deployment.metadata.labels?.["app.kubernetes.io/version"]}`), c.image);
  }
  if (service) {
    rule("Service: selects the Deployment's pods",
      Object.entries(service.spec.selector ?? {}).every(([k, v]) => desired.template.metadata.labels?.[k] === v) &&
      Object.keys(service.spec.selector ?? {}).length > 0);
    const ports = pod.containers.flatMap((c) => c.ports ?? []);
    rule("Service: port 3000 to the pods' port 3000",
      service.spec.ports.some((p) => p.port === 3000 && p.protocol === "TCP" &&
        (p.targetPort === 3000 || ports.some((q) => q.name === p.targetPort && q.containerPort === 3000))));
  }
  rule("a HorizontalPodAutoscaler among the manifests (it owns the replica count)", autoscaler);
  if (autoscaler) {
    const hpa = autoscaler.spec;
    const min = hpa.minReplicas ?? 1;
    rule("HorizontalPodAutoscaler: scales the Deployment",
      hpa.scaleTargetRef?.apiVersion === "apps/v1" && hpa.scaleTargetRef?.kind === "Deployment" &&
      hpa.scaleTargetRef?.name === deployment.metadata.name, JSON.stringify(hpa.scaleTargetRef));
    rule("HorizontalPodAutoscaler: three replicas at least, room to grow above them",
      min >= 3 && hpa.maxReplicas > min, `minReplicas ${hpa.minReplicas}, maxReplicas ${hpa.maxReplicas}`);
    // Utilization is of the request: the average use it aims at must be
    // reachable under every container's CPU limit, and not so low that an
    // idle-looking pod set is scaled out.
    const cpu = (hpa.metrics ?? []).filter((m) => m.type === "Resource" && m.resource?.name === "cpu");
    const target = cpu[0]?.resource?.target;
    const fits = pod.containers.every((c) => {
      const request = millicores(c.resources?.requests?.cpu);
      const limit = millicores(c.resources?.limits?.cpu);
      return request > 0 && request <= limit && (request * (target?.averageUtilization ?? Infinity)) / 100 < limit;
    });
    rule("HorizontalPodAutoscaler: scales on CPU alone, at 50-100% of the request, below the limit",
      cpu.length === 1 && (hpa.metrics ?? []).length === 1 && target?.type === "Utilization" &&
      target.averageUtilization >= 50 && target.averageUtilization <= 100 && fits,
      `metrics ${JSON.stringify(hpa.metrics)}, resources ${JSON.stringify(pod.containers.map((c) => c.resources))}`);
  }
  rule("a PodDisruptionBudget among the manifests (drains take one pod at a time)", budget);
  if (budget) {
    const pdb = budget.spec;
    rule("PodDisruptionBudget: selects the Deployment's pods",
      Object.keys(pdb.selector?.matchLabels ?? {}).length > 0 && !pdb.selector.matchExpressions &&
      Object.entries(pdb.selector.matchLabels).every(([k, v]) => desired.template.metadata.labels?.[k] === v));
    // At every replica count the autoscaler may set (or the Deployment's
    // own), a drain may evict one pod at least, and leaves two ready ones.
    const counts = [];
    const low = autoscaler ? autoscaler.spec.minReplicas ?? 1 : desired.replicas ?? 1;
    const high = autoscaler ? autoscaler.spec.maxReplicas : low;
    for (let n = low; n <= high; n++) counts.push(n);
    const wrong = counts.filter((n) => {
      const kept = pdb.minAvailable !== undefined ? podsOf(pdb.minAvailable, n) : n - podsOf(pdb.maxUnavailable, n);
      return !(kept >= 2 && n - kept >= 1);
    });
    rule(`PodDisruptionBudget: a drain evicts, and keeps two ready pods, at ${low} to ${high} replicas`,
      counts.length > 0 && wrong.length === 0 && (pdb.minAvailable === undefined) !== (pdb.maxUnavailable === undefined),
      `minAvailable ${pdb.minAvailable}, maxUnavailable ${pdb.maxUnavailable}; wrong at ${wrong.join(", ")} replicas`);
    rule("PodDisruptionBudget: a pod that is not ready does not hold a drain up (AlwaysAllow)",
      pdb.unhealthyPodEvictionPolicy === "AlwaysAllow", `unhealthyPodEvictionPolicy ${pdb.unhealthyPodEvictionPolicy}`);
  }
} else {
  report(false, "a Deployment among the manifests");
}

console.log(`\nmanifests: ${failed === 0 ? "all checks passed" : `${failed} failed`}`);
process.exit(failed === 0 ? 0 : 1);
