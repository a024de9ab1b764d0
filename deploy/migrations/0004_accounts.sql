-- Accounts, teams and the dashboard (SHORTENER_ACCOUNTS=on): people who log in, the teams
-- they share links in, their sessions and invitations, what they did, and which team owns
-- which link. Every other database ignores these tables; redirects is only referenced (a
-- link's owner is a row of its own, keyed by the token), never changed. Times are UTC.

-- People. password_hash is libsodium's Argon2id string ("$argon2id$..."), NULL until an
-- invitation is taken up; a reset clears it. site_admin: sees every team.
CREATE TABLE IF NOT EXISTS users (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  email VARCHAR(254) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  name VARCHAR(100) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  password_hash VARCHAR(255) CHARACTER SET ascii NULL,
  site_admin BOOLEAN NOT NULL DEFAULT FALSE,
  created_at DATETIME(6) NOT NULL,
  last_login_at DATETIME(6) NULL,
  disabled_at DATETIME(6) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY email (email)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS teams (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(100) CHARACTER SET utf8mb4 NOT NULL,
  created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY name (name)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS memberships (
  team_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  role ENUM('admin', 'member') NOT NULL,
  created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (team_id, user_id),
  KEY user_id (user_id)
) ENGINE=InnoDB;

-- Only the SHA-256 of a session's 32 random bytes is kept. csrf is the session's own form
-- token (random, shown in its pages only). A session ends at its idle or absolute time-out,
-- at logout, or when its person is disabled or changes the password (the rows are deleted).
CREATE TABLE IF NOT EXISTS sessions (
  id_hash BINARY(32) NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  csrf CHAR(43) CHARACTER SET ascii NOT NULL,
  created_at DATETIME(6) NOT NULL,
  seen_at DATETIME(6) NOT NULL,
  PRIMARY KEY (id_hash),
  KEY user_id (user_id)
) ENGINE=InnoDB;

-- One-time links to set a password: only the SHA-256 of the code is kept. team_id and role:
-- the membership taken up with it (none for a person without a team).
CREATE TABLE IF NOT EXISTS invitations (
  code_hash BINARY(32) NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  team_id BIGINT UNSIGNED NULL,
  role ENUM('admin', 'member') NULL,
  created_at DATETIME(6) NOT NULL,
  expires_at DATETIME(6) NOT NULL,
  used_at DATETIME(6) NULL,
  PRIMARY KEY (code_hash),
  KEY user_id (user_id)
) ENGINE=InnoDB;

-- Who did what and when: action is a word ("link.created", "link.disabled", ...), subject
-- what it was done to (a token, an email).
CREATE TABLE IF NOT EXISTS audit_log (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  at DATETIME(6) NOT NULL,
  team_id BIGINT UNSIGNED NULL,
  user_id BIGINT UNSIGNED NULL,
  action VARCHAR(40) CHARACTER SET ascii NOT NULL,
  subject VARCHAR(300) CHARACTER SET utf8mb4 NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY team_at (team_id, id)
) ENGINE=InnoDB;

-- The team a link belongs to, beside its row in redirects: link_id is redirects.id (the
-- dashboard lists a team's links newest first by team_id, link_id). visits_shown: the team
-- lets the public link page show the link's visit counts (off until the team says so).
CREATE TABLE IF NOT EXISTS link_owners (
  token VARBINARY(64) NOT NULL,
  link_id BIGINT UNSIGNED NOT NULL,
  team_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NULL,
  created_at DATETIME(6) NOT NULL,
  visits_shown BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (token),
  KEY team_link (team_id, link_id)
) ENGINE=InnoDB;
