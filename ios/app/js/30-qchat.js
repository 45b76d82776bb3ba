// A member room against the development IM service: connect, subscribe a
// server, print the pushed room message and custom notification, send one
// message and disconnect.
Demo.step('qchat: member room', function (done) {
  var qchat = NativeModules.RoredeNimQChat;
  var emitter = new NativeEventEmitter(qchat);
  // The development service lets anyone in; these are no credentials of the real service.
  var appKey = 'dev-app-key';
  var account = 'demo-fan';
  var token = 'dev-token';
  var serverId = '880001';
  var channelId = '77';
  var pushes = { message: false, notification: false };
  var onPushes = null;
  var onDisconnected = null;
  var subscriptions = [];
  var finished = false;

  function finish(error) {
    if (finished) return;
    finished = true;
    subscriptions.forEach(function (s) { s.remove(); });
    if (error) console.log('qchat: failed: ' + (error && error.message ? error.message : String(error)));
    done(error);
  }

  function listen(event, handler) {
    subscriptions.push(emitter.addListener('RoredeNimQChat:' + event, handler));
  }

  function pushed(kind) {
    pushes[kind] = true;
    if (pushes.message && pushes.notification && onPushes) onPushes();
  }

  listen('status', function (body) {
    console.log('qchat: status ' + body.state + (body.detail ? ' (' + body.detail + ')' : ''));
    if (body.state === 'disconnected' && onDisconnected) onDisconnected();
  });
  listen('nimStatus', function (body) {
    console.log('qchat: NIM link ' + body.state + (body.detail ? ' (' + body.detail + ')' : ''));
  });
  listen('message', function (body) {
    console.log('qchat: [' + body.serverId + '/' + body.channelId + '] ' + body.fromNick + ' (' + body.msgType +
                '): ' + body.body);
    pushed('message');
  });
  listen('customNotification', function (body) {
    console.log('qchat: custom notification ' + body.type + ' from ' + body.fromAccount + ': ' + body.content);
    pushed('notification');
  });

  // Resolves once both pushes arrived.
  function pushesArrived() {
    return new Promise(function (resolve, reject) {
      if (pushes.message && pushes.notification) return resolve();
      onPushes = resolve;
      setTimeout(function () { reject(new Error('the pushed message and custom notification did not arrive')); }, 5000);
    });
  }

  qchat.connect(appKey, account, token)
    .then(function () {
      console.log('qchat: connected');
      return qchat.subscribe(serverId);
    })
    .then(function (subscribed) {
      console.log('qchat: subscribed to server ' + serverId + ': ' + subscribed);
      if (!subscribed) throw new Error('the subscription was refused');
      return pushesArrived();
    })
    .then(function () { return qchat.send(serverId, channelId, '大家好，我是演示用户', '{"demo":true}'); })
    .then(function (msgIdClient) {
      console.log('qchat: sent ' + msgIdClient);
      onDisconnected = function () { finish(); };
      qchat.disconnect();
    })
    .then(null, finish);
}, { timeoutMs: 20000 });
