-- Test stand-in of the ptrack extension, version 2.4.
--
-- The real extension keeps a map of the blocks the server writes.  This one
-- computes its answers from the data directory instead: every relation file
-- under base/, global/ and pg_tblspc/ is read page by page and a page whose
-- header LSN (pd_lsn, the first 8 bytes) is newer than the asked position
-- counts as changed.  Files the stand-in had not seen before that position
-- are reported as well, whatever their pages hold (a database copied with
-- the FILE_COPY strategy keeps its template's page LSNs, and the real
-- extension marks every block it copies).  Like the real one it never names
-- a file of length zero, and a file cut short is named only when one of
-- its remaining pages was written.
\echo Use "CREATE EXTENSION ptrack" to load this file. \quit

-- The position tracking starts from: the creation of the extension or the
-- last ptrack_stand_in_reset().
CREATE TABLE ptrack_stand_in_state (init_lsn pg_lsn NOT NULL);
INSERT INTO ptrack_stand_in_state VALUES (pg_current_wal_lsn());
-- Every relation file seen so far, with the WAL position current when it
-- was first seen.
CREATE TABLE ptrack_stand_in_files (path text PRIMARY KEY, seen_lsn pg_lsn NOT NULL);

-- Relation files of every database and tablespace, as paths relative to the
-- data directory: <number>[_fsm|_vm|_init][.<segment>].
CREATE FUNCTION ptrack_stand_in_relation_files() RETURNS SETOF text
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    dir text;
    db text;
    ts text;
    ver text;
    name text;
BEGIN
    FOR name IN SELECT pg_ls_dir('global', true, false) LOOP
        IF name ~ '^[0-9]+(_(fsm|vm|init))?(\.[0-9]+)?$' THEN
            RETURN NEXT 'global/' || name;
        END IF;
    END LOOP;
    FOR dir IN
        SELECT 'base/' || d FROM pg_ls_dir('base', true, false) d WHERE d ~ '^[0-9]+$'
        UNION ALL
        SELECT 'pg_tblspc/' || t || '/' || v || '/' || d
          FROM pg_ls_dir('pg_tblspc', true, false) t,
               LATERAL pg_ls_dir('pg_tblspc/' || t, true, false) v,
               LATERAL pg_ls_dir('pg_tblspc/' || t || '/' || v, true, false) d
         WHERE t ~ '^[0-9]+$' AND v LIKE 'PG\_%' AND d ~ '^[0-9]+$'
    LOOP
        FOR name IN SELECT pg_ls_dir(dir, true, false) LOOP
            IF name ~ '^[0-9]+(_(fsm|vm|init))?(\.[0-9]+)?$' THEN
                RETURN NEXT dir || '/' || name;
            END IF;
        END LOOP;
    END LOOP;
END
$$;

-- Records the relation files not seen before at the current WAL position
-- and forgets the ones that are gone (a reused file name is new again).
CREATE FUNCTION ptrack_stand_in_remember_files() RETURNS void
LANGUAGE sql VOLATILE AS $$
    DELETE FROM @extschema@.ptrack_stand_in_files f
     WHERE NOT EXISTS (SELECT 1 FROM @extschema@.ptrack_stand_in_relation_files() r WHERE r = f.path);
    INSERT INTO @extschema@.ptrack_stand_in_files
    SELECT r, pg_current_wal_lsn() FROM @extschema@.ptrack_stand_in_relation_files() r
    ON CONFLICT (path) DO NOTHING;
$$;

CREATE FUNCTION ptrack_version() RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT '2.4'::text $$;

CREATE FUNCTION ptrack_init_lsn() RETURNS pg_lsn
LANGUAGE sql STABLE AS $$ SELECT init_lsn FROM @extschema@.ptrack_stand_in_state $$;

-- Starts tracking afresh at the current WAL position, as the real extension
-- does after its map was lost or resized.
CREATE FUNCTION ptrack_stand_in_reset() RETURNS pg_lsn
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    DELETE FROM @extschema@.ptrack_stand_in_files;
    UPDATE @extschema@.ptrack_stand_in_state SET init_lsn = pg_current_wal_lsn();
    PERFORM @extschema@.ptrack_stand_in_remember_files();
    RETURN @extschema@.ptrack_init_lsn();
END
$$;

-- Every relation file changed since start_lsn: path relative to the data
-- directory, number of pages, and the page map as text, one character per
-- page ('1' changed, '0' not; all '1' for a file new since start_lsn).
CREATE FUNCTION ptrack_get_pagemapset(start_lsn pg_lsn)
RETURNS TABLE (path text, pagecount bigint, pagemap text)
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    chunk_size constant integer := 128 * 8192;
    file text;
    size bigint;
    offs bigint;
    data bytea;
    page integer;
    o integer;
    page_lsn numeric;
    since numeric := start_lsn - '0/0'::pg_lsn;
    changed integer[];
    is_new boolean;
BEGIN
    FOR file IN SELECT * FROM @extschema@.ptrack_stand_in_relation_files() LOOP
        SELECT s.size INTO size FROM pg_stat_file(file, true) s;
        -- The real extension marks blocks as they are written: a file of
        -- length zero, which no block was ever written to, is never named.
        CONTINUE WHEN size IS NULL OR size = 0;
        is_new := NOT EXISTS (SELECT 1 FROM @extschema@.ptrack_stand_in_files f
                               WHERE f.path = file AND f.seen_lsn <= start_lsn);
        changed := '{}';
        offs := 0;
        WHILE NOT is_new AND offs < size LOOP
            data := pg_read_binary_file(file, offs, chunk_size, true);
            EXIT WHEN data IS NULL OR length(data) = 0;
            FOR page IN 0 .. length(data) / 8192 - 1 LOOP
                o := page * 8192;
                -- pd_lsn: xlogid then xrecoff, each a little-endian uint32.
                page_lsn := (get_byte(data, o) + get_byte(data, o + 1) * 256::bigint
                             + get_byte(data, o + 2) * 65536::bigint
                             + get_byte(data, o + 3) * 16777216::bigint) * 4294967296::numeric
                            + (get_byte(data, o + 4) + get_byte(data, o + 5) * 256::bigint
                               + get_byte(data, o + 6) * 65536::bigint
                               + get_byte(data, o + 7) * 16777216::bigint);
                IF page_lsn > since THEN
                    changed := changed || (offs / 8192 + page)::integer;
                END IF;
            END LOOP;
            offs := offs + length(data);
        END LOOP;
        CONTINUE WHEN NOT is_new AND cardinality(changed) = 0;
        path := file;
        pagecount := size / 8192;
        SELECT coalesce(string_agg(CASE WHEN is_new OR c.p IS NOT NULL THEN '1' ELSE '0' END, '' ORDER BY g), '')
          INTO pagemap
          FROM generate_series(0, pagecount - 1) g
          LEFT JOIN unnest(changed) c(p) ON c.p = g;
        RETURN NEXT;
    END LOOP;
    PERFORM @extschema@.ptrack_stand_in_remember_files();
END
$$;

SELECT ptrack_stand_in_reset();
