# shellcheck shell=bash
# Applies the numbered schema migrations of a directory (deploy/migrations/README.md) to one
# database, in order, recording each in its table schema_migrations. Sourced, not run:
#
#   migrate_apply DIR COMMAND...
#
# COMMAND... is a mariadb client invocation that reads SQL on standard input, selects the
# target database, runs in batch mode and stops at the first error, for instance
# `mariadb --no-defaults --socket=S --batch pravink`. It runs once per migration file (so a
# file's session settings end with it) and for the runner's own statements. On Galera, point it
# at one node: the DDL replicates in total order, the records as ordinary rows.
#
# Everything is checked before anything changes: file names, changed or missing applied files,
# files older than the newest applied one, and statements a migration must not contain. A file
# is recorded right after it ran; a run stopped between the two applies that file again the next
# time, which is why every migration must be safe to run twice. Returns 0 when the database is
# up to date, 1 (with the reason on standard error) otherwise.

# The runner's own table. Created here rather than by a migration: it must exist before the
# first migration can be recorded.
MIGRATE_TABLE_SQL="CREATE TABLE IF NOT EXISTS schema_migrations (
  version INT UNSIGNED NOT NULL,
  name VARCHAR(200) NOT NULL,
  applied_at DATETIME(6) NOT NULL,
  checksum CHAR(64) CHARACTER SET ascii NOT NULL,
  PRIMARY KEY (version)
) ENGINE=InnoDB;"

# Statements a migration may not contain, each with the reason shown when one is found. The
# text is searched with its line comments removed and its lines joined, so a statement split
# over lines is found too; this is a guard against the plain mistakes, not a parser.
MIGRATE_REDIRECTS='(?<![\w$])(?:`?[\w$]+`?\.)?`?redirects`?(?![\w$])'
MIGRATE_FORBIDDEN=(
  '\bLOCK\s+TABLES?\b'
  "LOCK TABLES: Galera does not replicate table locks"
  "\\b(?:ALTER|TRUNCATE|OPTIMIZE|REPAIR)\\s+(?:ONLINE\\s+|IGNORE\\s+|NO_WRITE_TO_BINLOG\\s+|LOCAL\\s+)*TABLE\\s+(?:IF\\s+EXISTS\\s+)?$MIGRATE_REDIRECTS"
  "changes the table redirects: add a new table instead"
  "\\bCREATE\\s+(?:OR\\s+REPLACE\\s+)?TABLE\\s+(?:IF\\s+NOT\\s+EXISTS\\s+)?$MIGRATE_REDIRECTS"
  "creates the table redirects: deploy/schema.sql owns it"
  "\\bDROP\\s+(?:TEMPORARY\\s+)?TABLES?\\s+(?:IF\\s+EXISTS\\s+)?(?:[\\w\$\`.]+\\s*,\\s*)*$MIGRATE_REDIRECTS"
  "drops the table redirects"
  "\\bRENAME\\s+TABLES?\\s[^;]*?$MIGRATE_REDIRECTS"
  "renames the table redirects"
  "\\b(?:CREATE|DROP)\\s+(?:OR\\s+REPLACE\\s+)?(?:UNIQUE\\s+|FULLTEXT\\s+|SPATIAL\\s+)?INDEX\\s+(?:IF\\s+(?:NOT\\s+)?EXISTS\\s+)?[\\w\$\`]+\\s+ON\\s+$MIGRATE_REDIRECTS"
  "changes an index of redirects: under Galera the whole cluster waits for it"
  "\\bCREATE\\s+(?:OR\\s+REPLACE\\s+)?(?:DEFINER\\s*=\\s*\\S+\\s+)?TRIGGER\\s[^;]*?\\bON\\s+$MIGRATE_REDIRECTS"
  "adds a trigger on redirects: it would run on every shortening, whatever the settings"
  "\\bUPDATE\\s+(?:LOW_PRIORITY\\s+|IGNORE\\s+)*$MIGRATE_REDIRECTS"
  "rewrites rows of redirects"
  "\\bDELETE\\s+(?:LOW_PRIORITY\\s+|QUICK\\s+|IGNORE\\s+)*(?:FROM\\s+$MIGRATE_REDIRECTS|$MIGRATE_REDIRECTS\\s*(?:,|\\bFROM\\b))"
  "deletes rows of redirects"
  "\\b(?:INSERT|REPLACE)\\s+(?:LOW_PRIORITY\\s+|DELAYED\\s+|HIGH_PRIORITY\\s+|IGNORE\\s+)*(?:INTO\\s+)?$MIGRATE_REDIRECTS"
  "writes rows of redirects"
  "\\bLOAD\\s+(?:DATA|XML)\\b[^;]*?\\bINTO\\s+TABLE\\s+$MIGRATE_REDIRECTS"
  "writes rows of redirects"
)

migrate_error() { echo "migrate: $*" >&2; }

# The one change of redirects a migration may make: widening the token column, as
# 0003_link_api does for tokens longer than four bytes. It keeps every row and the unique key
# (the values only gain room), nothing else can ride along in the same statement (it must end
# right after NOT NULL), and the width stays from 4 to 255 bytes, so the column never narrows
# below the tokens already stored. The statement is cut out of the text before the forbidden
# forms are searched, so every other ALTER of redirects is still refused. Its cost is the
# operator's to plan: it copies the table, and under Galera the whole cluster waits for it.
MIGRATE_ALLOWED="\\bALTER\\s+TABLE\\s+$MIGRATE_REDIRECTS\\s+MODIFY\\s+(?:COLUMN\\s+)?(?:IF\\s+EXISTS\\s+)?\`?newLink\`?\\s+VARBINARY\\s*\\(\\s*(?:[4-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\\s*\\)\\s+NOT\\s+NULL\\s*(?:;|$)"

# migrate_lint FILE: names each forbidden statement of FILE on standard error; 1 if any.
migrate_lint() {
  local file=$1 text i found=0
  text=$(sed -E -e 's/--([[:space:]].*)?$//' -e 's/#.*$//' "$file" | tr '\n\r\t' '   ')
  text=$(ALLOWED=$MIGRATE_ALLOWED perl -pe 's/$ENV{ALLOWED}/; /gi' <<<"$text")
  for ((i = 0; i < ${#MIGRATE_FORBIDDEN[@]}; i += 2)); do
    if grep -qiP -- "${MIGRATE_FORBIDDEN[i]}" <<<"$text"; then
      migrate_error "$file: ${MIGRATE_FORBIDDEN[i + 1]}"
      found=1
    fi
  done
  return $found
}

# migrate_query COMMAND...: runs the SQL on standard input and prints the rows that start with
# "row " without that prefix (the marker keeps column headings and notes out).
migrate_query() {
  local out
  out=$("$@") || return 1
  sed -n 's/^row //p' <<<"$out"
}

migrate_apply() {
  local dir=${1%/}
  shift
  [ -d "$dir" ] || { migrate_error "no migrations directory $dir"; return 1; }

  # The files, by version. Any other .sql file is a mistake (a misspelt name would otherwise be
  # skipped without a word).
  local -A file_of=() name_of=() sum_of=()
  local -a versions=()
  local path base version name bad=0
  shopt -s nullglob
  local -a paths=("$dir"/*.sql)
  shopt -u nullglob
  for path in "${paths[@]}"; do
    base=${path##*/}
    if [[ ! "$base" =~ ^([0-9]{4})_([a-z0-9][a-z0-9_]*)\.sql$ ]]; then
      migrate_error "$path: a migration is named NNNN_name.sql (four digits, then lower-case letters, digits and _)"
      bad=1
      continue
    fi
    version=$((10#${BASH_REMATCH[1]}))
    name=${BASH_REMATCH[2]}
    if [ "$version" -eq 0 ]; then
      migrate_error "$path: versions start at 0001"
      bad=1
      continue
    fi
    if [ -n "${file_of[$version]:-}" ]; then
      migrate_error "$path and ${file_of[$version]} have the same version: renumber one"
      bad=1
      continue
    fi
    file_of[$version]=$path
    name_of[$version]=$name
    sum_of[$version]=$(sha256sum <"$path" | cut -d' ' -f1)
    versions+=("$version")
  done
  [ "$bad" -eq 0 ] || return 1
  if [ ${#versions[@]} -gt 0 ]; then
    mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -n)
  fi

  # Under Galera, DDL reaches every node only in total order isolation; with rolling upgrades
  # (RSU) it would change this node alone.
  local -A var=()
  local key value rows
  rows=$(migrate_query "$@" <<<"SELECT CONCAT('row ', UPPER(variable_name), ' ', variable_value)
    FROM information_schema.global_variables
    WHERE variable_name IN ('wsrep_on', 'wsrep_osu_method');") || {
    migrate_error "cannot read the server's settings"
    return 1
  }
  while read -r key value; do
    if [ -n "$key" ]; then var[$key]=$value; fi
  done <<<"$rows"
  if [ "${var[WSREP_ON]:-OFF}" = ON ] && [ "${var[WSREP_OSU_METHOD]:-TOI}" != TOI ]; then
    migrate_error "wsrep_OSU_method is ${var[WSREP_OSU_METHOD]}: migrations need TOI so that every node applies them"
    return 1
  fi

  "$@" <<<"$MIGRATE_TABLE_SQL" || { migrate_error "cannot create schema_migrations"; return 1; }
  local -A applied_name=() applied_sum=()
  local newest=0 rname rsum
  rows=$(migrate_query "$@" <<<"SELECT CONCAT('row ', version, ' ', name, ' ', checksum)
    FROM schema_migrations ORDER BY version;") || {
    migrate_error "cannot read schema_migrations"
    return 1
  }
  while read -r version rname rsum; do
    if [ -z "$version" ]; then continue; fi
    applied_name[$version]=$rname
    applied_sum[$version]=$rsum
    if [ "$version" -gt "$newest" ]; then newest=$version; fi
  done <<<"$rows"

  # An applied migration is history: its file must stay as it was when it ran.
  local label
  for version in "${!applied_name[@]}"; do
    label=$(printf '%04d_%s' "$version" "${applied_name[$version]}")
    if [ -z "${file_of[$version]:-}" ]; then
      migrate_error "the database has migration $label, which $dir does not have (an older checkout?)"
      bad=1
    elif [ "${name_of[$version]}" != "${applied_name[$version]}" ] ||
      [ "${sum_of[$version]}" != "${applied_sum[$version]}" ]; then
      migrate_error "${file_of[$version]} was changed after it was applied as $label (recorded checksum ${applied_sum[$version]}, now ${sum_of[$version]}): restore it and put the change in a new migration"
      bad=1
    fi
  done
  local -a pending=()
  for version in "${versions[@]}"; do
    if [ -n "${applied_name[$version]:-}" ]; then continue; fi
    if [ "$version" -lt "$newest" ]; then
      migrate_error "${file_of[$version]} is older than the applied migration $(printf '%04d' "$newest"): renumber it after the newest applied one"
      bad=1
    fi
    migrate_lint "${file_of[$version]}" || bad=1
    pending+=("$version")
  done
  [ "$bad" -eq 0 ] || { migrate_error "nothing applied"; return 1; }

  local done_now=0 wrong
  for version in "${pending[@]}"; do
    path=${file_of[$version]}
    if ! "$@" <"$path"; then
      migrate_error "$path failed; it is not recorded and the migrations after it did not run"
      return 1
    fi
    # Galera replicates only InnoDB rows, and only reliably for tables with a primary key.
    wrong=$(migrate_query "$@" <<<"SELECT CONCAT('row ', t.table_name, ' (', COALESCE(t.engine, '?'),
        IF(EXISTS (SELECT 1 FROM information_schema.table_constraints c
                   WHERE c.constraint_schema = t.table_schema AND c.table_name = t.table_name
                     AND c.constraint_type = 'PRIMARY KEY'), '', ', no primary key'), ')')
      FROM information_schema.tables t
      WHERE t.table_schema = DATABASE() AND t.table_type = 'BASE TABLE'
        AND (t.engine <> 'InnoDB' OR NOT EXISTS (
          SELECT 1 FROM information_schema.table_constraints c
          WHERE c.constraint_schema = t.table_schema AND c.table_name = t.table_name
            AND c.constraint_type = 'PRIMARY KEY'))
      ORDER BY t.table_name;") || {
      migrate_error "cannot check the tables after $path"
      return 1
    }
    if [ -n "$wrong" ]; then
      migrate_error "after $path, tables that a Galera cluster cannot replicate: $(tr '\n' ' ' <<<"$wrong")"
      migrate_error "every table must be InnoDB with a primary key; $path is not recorded: fix the table by hand, then the file"
      return 1
    fi
    "$@" <<<"INSERT INTO schema_migrations (version, name, applied_at, checksum)
      VALUES ($version, '${name_of[$version]}', UTC_TIMESTAMP(6), '${sum_of[$version]}');" || {
      migrate_error "$path ran but could not be recorded; the next run applies it again"
      return 1
    }
    echo "applied migration ${path##*/}"
    done_now=$((done_now + 1))
  done
  echo "schema migrations up to date ($((${#applied_name[@]} + done_now)) applied, $done_now in this run)"
}
