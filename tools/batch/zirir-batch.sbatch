#!/bin/bash
# One shard of a corpus through zirir-host batch, as a task of a Slurm array job. Submit it with
# the batch's own arguments; every task takes part SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT:
#
#   sbatch --array=0-15 tools/batch/zirir-batch.sbatch /data/corpus --output-dir /shared/out
#
# The tasks share nothing but the output folder, where each writes its own report
# (batch-report.shard-I-of-N.tsv). Submitting the same array again finishes what a cancelled or
# failed task left, and skips every output that exists. The program is zirir-host on PATH, or
# $ZIRIR_HOST. With the default --jobs a task uses every CPU it is bound to; ask for the CPUs with
# --cpus-per-task (a cluster without CPU binding leaves every task all of the node's).
#SBATCH --job-name=zirir-batch
#SBATCH --output=zirir-batch-%A_%a.log
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "zirir-batch.sbatch: submit it as an array job: sbatch --array=0-(N-1) $0 ..." >&2
  exit 2
fi
# Older Slurm has no task count: the array is 0 to its last task.
count=${SLURM_ARRAY_TASK_COUNT:-$((SLURM_ARRAY_TASK_MAX + 1))}
if [ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 ] || [ "$SLURM_ARRAY_TASK_ID" -ge "$count" ]; then
  echo "zirir-batch.sbatch: the array must be 0 to N-1 (--array=0-$((count - 1))), each task one shard" >&2
  exit 2
fi
exec "${ZIRIR_HOST:-zirir-host}" batch --shard "$SLURM_ARRAY_TASK_ID/$count" "$@"
